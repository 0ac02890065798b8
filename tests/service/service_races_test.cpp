// Races against writers in the service's own directories, as bursts bounded in count: each goes on
// until both sides have met often enough (counted, not timed), so a slow machine runs it longer
// rather than testing less. The name checks must hold even while the files under them are swapped.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "service/digests/template_file.hpp"
#include "service/links/link_maker.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
// Only keeps a broken race from running forever: far more attempts than any burst needs.
constexpr std::int64_t kMostAttempts = 20'000'000;

TEST(ServiceRaces, ASwappedDirectoryNeverLeadsOutOfTheTemplates) {
    test::TempDir dir;
    const std::string templates = dir / "templates";
    fs::create_directories(templates + "/sub");
    fs::create_directories(dir / "outside");
    test::write_file(templates + "/sub/t.img", "inside");
    test::write_file(dir / "outside/t.img", "outside");
    fs::create_symlink("sub/t.img", templates + "/alias");
    fs::create_symlink(dir / "outside", templates + "/sub-swapped");

    std::atomic<bool> done{false};
    int inside = 0, outside = 0;
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!done)
            if (::renameat2(AT_FDCWD, (templates + "/sub").c_str(), AT_FDCWD, (templates + "/sub-swapped").c_str(),
                            RENAME_EXCHANGE) == 0)
                ++swaps;
    });
    // Until the swapper has swapped many times and the name was opened as often.
    for (std::int64_t attempt = 0; attempt < kMostAttempts && (swaps < 20000 || inside + outside < 20000); ++attempt) {
        auto opened = service::open_template(fs::canonical(templates), "alias");
        if (auto* file = opened ? &*opened : nullptr) {
            char content[16] = {};
            const ssize_t n = ::pread(file->fd.get(), content, sizeof content, 0);
            (std::string(content, n > 0 ? static_cast<size_t>(n) : 0) == "inside" ? inside : outside)++;
            EXPECT_EQ(file->real_path.rfind(fs::canonical(templates).string() + "/", 0), 0u) << file->real_path;
        }
    }
    done = true;
    swapper.join();
    EXPECT_EQ(outside, 0) << "opened the file outside " << outside << " times";
    EXPECT_GT(inside, 0) << "the burst never opened the template, so it tested nothing";
}

struct Outcomes {
    int created = 0;
    int occupied = 0;
};

// Makes the link `name` again and again until `enough` holds; a failure fails the test.
Outcomes make_until(const service::LinkMaker& links, const std::string& name,
                    const std::function<bool(const Outcomes&)>& enough) {
    Outcomes made;
    for (std::int64_t attempt = 0; attempt < kMostAttempts && !enough(made); ++attempt) {
        const auto result = links.make(name, "/srv/templates/t.img");
        if (!result) {
            ADD_FAILURE() << result.error().message;
            continue;
        }
        (*result == service::LinkMaker::Outcome::occupied ? made.occupied : made.created)++;
    }
    return made;
}

// What is in the links directory besides the link itself: the maker's temporaries, if any were left.
size_t others_than(const std::string& links_dir, const std::string& name) {
    size_t others = 0;
    for (const auto& entry : fs::directory_iterator(links_dir)) others += entry.path().filename() != name;
    return others;
}

TEST(ServiceRaces, AFileThatAppearsAtTheLinkNameIsNeverReplaced) {
    test::TempDir dir;
    const std::string links_dir = dir / "links";
    fs::create_directories(links_dir);
    const service::LinkMaker links(links_dir, "/srv/templates");
    ASSERT_TRUE(links.ok());
    const std::string name = "ln-vps-tmpl-t.img", path = links_dir + "/" + name;

    // A writer that keeps putting its own file at the name and checks it was not unlinked meanwhile.
    std::atomic<bool> done{false};
    std::atomic<int> replaced{0}, placed{0};
    std::thread writer([&] {
        while (!done) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
                continue;
            }
            ++placed;
            std::this_thread::yield();
            struct stat mine {}, there {};
            ::fstat(fd, &mine);
            if (mine.st_nlink == 0) ++replaced;
            if (::lstat(path.c_str(), &there) == 0 && there.st_ino == mine.st_ino) ::unlink(path.c_str());
            ::close(fd);
            // Leave the name free for a moment, so the maker gets as far as moving its link in.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // Until both outcomes were met, many times over: on a busy machine the writer may not run at
    // all for the first few hundred thousand makes.
    const auto [created, occupied] = make_until(links, name, [&](const Outcomes& made) {
        return made.created >= 200 && made.occupied >= 200 && placed >= 500;
    });
    done = true;
    writer.join();
    EXPECT_EQ(replaced, 0) << "of " << placed << " files put at the name";
    EXPECT_GT(created, 0);
    EXPECT_GT(occupied, 0) << "the burst never met the writer's file, so it tested nothing";
    EXPECT_EQ(others_than(links_dir, name), 0u) << "no temporary name is left behind";
}

// Two writers that remove whatever link is at the name and put their own files there: the maker's
// exchanges then meet a second file where they put the first one back. It must neither fail nor
// leave anything under its temporary names.
TEST(ServiceRaces, WritersRemovingTheLinksLeaveNoTemporaryBehind) {
    test::TempDir dir;
    const std::string links_dir = dir / "links";
    fs::create_directories(links_dir);
    const service::LinkMaker links(links_dir, "/srv/templates");
    const std::string name = "ln-vps-tmpl-t.img", path = links_dir + "/" + name;
    std::atomic<bool> done{false};
    std::atomic<int> placed{0};
    const auto writer = [&] {
        while (!done) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                ++placed;
            }
            std::this_thread::yield();
            // Its own file or the other writer's: the name is to be free again for a moment.
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
        }
    };
    std::thread first(writer), second(writer);
    const Outcomes made = make_until(links, name, [&](const Outcomes& made) { return made.occupied >= 500 && placed >= 1000; });
    done = true;
    first.join();
    second.join();
    EXPECT_GT(placed, 0);
    EXPECT_GT(made.occupied, 0) << "the burst never met a writer's file, so it tested nothing";
    EXPECT_EQ(others_than(links_dir, name), 0u) << "no temporary name is left behind";
}

}  // namespace
}  // namespace vmr
