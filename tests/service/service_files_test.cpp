// The service's own files when things go wrong: templates it cannot open for want of descriptors,
// the links it makes while others write in the same directory, and what a crash leaves behind.
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "peers/service_daemon.hpp"
#include "service/digests/digest_pool.hpp"
#include "service/digests/digest_store.hpp"
#include "service/links/link_maker.hpp"
#include "service/metrics/service_metrics.hpp"
#include "service/service_routes.hpp"
#include "service/service_settings.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

// A writer racing the link maker, scripted: every exchange of two names in this program asks
// `on_exchange` first (with its count from 1), which may act in between or fail it with an errno.
std::function<int(int)> on_exchange;

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
    static int exchanges = 0;
    if ((flags & RENAME_EXCHANGE) && on_exchange)
        if (const int error = on_exchange(++exchanges)) {
            errno = error;
            return -1;
        }
    return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace vmr {
namespace {

namespace fs = std::filesystem;
using namespace vmr::service;

// Makes the next descriptor this process opens fail with EMFILE.
void use_up_descriptors() {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    const rlimit files{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    ::setrlimit(RLIMIT_NOFILE, &files);
}

TEST(ServiceFiles, ATemplateThatCannotBeOpenedForWantOfDescriptorsIsNotCalledMissing) {
    test::TempDir dir;
    fs::create_directories(dir / "templates");
    fs::create_directories(dir / "links");
    test::write_file(dir / "templates/t.img", "template");
    const std::string templates = fs::canonical(dir / "templates");
    struct Case {
        const char* what;
        std::string name;
        bool out_of_descriptors;
        std::string answer;  // the status, and whether the host is told when to ask again
    };
    const Case cases[] = {
        {"a template", "t.img", false, "202"},
        {"no such template", "none.img", false, "404"},
        {"descriptors used up", "t.img", true, "503, ask again later"},
    };
    for (const auto& c : cases) {
        const std::string answer = test::run_forked([&] {
            ServiceSettings settings;
            settings.link_dir = dir / "links";
            DigestStore store(dir / "state.json");
            ServiceMetrics metrics;
            DigestPool pool(store, templates, 0, metrics);  // no threads: nothing may start under the lowered limit
            const LinkMaker links(settings.link_dir, templates);
            const ServiceRoutes routes(settings, templates, pool, links);
            HttpRequest request;
            request.method = "POST";
            request.target = "/check_md5";
            request.body = "{\"file_name\": \"" + c.name + "\"}";
            if (c.out_of_descriptors) use_up_descriptors();
            const JsonReply reply = routes.answer(request);
            const bool retry_after = reply.find(boost::beast::http::field::retry_after) != reply.end();
            return std::to_string(reply.result_int()) + (retry_after ? ", ask again later" : "");
        }).out;
        EXPECT_EQ(answer, c.answer) << c.what;
    }
}

// The service's log lines go to this file while it lives, so that a test can wait for one.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// A queued digest opens its template again when a worker takes it up. When the name no longer
// holds the file that was asked about, the digest is dropped with a line saying why, and the next
// request queues what is there then, which is digested.
TEST(ServiceFiles, AQueuedDigestWhoseTemplateIsGoneOrReplacedIsDroppedAndAskedAfresh) {
    struct Case {
        const char* what;
        bool replaced;  // else removed
        std::string line;
    };
    const Case cases[] = {
        {"removed", false, "digest dropped, t.img could not be opened again: it is no longer the file asked about"},
        {"replaced", true, "digest dropped, t.img could not be opened again: it is no longer the file asked about"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        fs::create_directories(dir / "templates");
        const std::string templates = fs::canonical(dir / "templates"), path = templates + "/t.img";
        test::write_file(path, "first");
        DigestStore store(dir / "state.json");
        ServiceMetrics metrics;
        DigestPool pool(store, templates, 1, metrics);
        const StderrToFile log(dir / "service.log");
        // Opened by the asker, then gone from its name before a worker takes the digest up.
        const auto asked = open_template(templates, "t.img");
        ASSERT_TRUE(asked) << c.what;
        fs::remove(path);
        if (c.replaced) test::write_file(path, "second");
        EXPECT_EQ(pool.request("t.img", *asked).state, DigestPool::State::queued) << c.what;
        EXPECT_TRUE(test::wait_for_file_text(dir / "service.log", c.line)) << c.what << ": " << test::read_file(dir / "service.log");
        if (!c.replaced) continue;
        const auto now_there = open_template(templates, "t.img");
        ASSERT_TRUE(now_there) << c.what;
        EXPECT_EQ(pool.request("t.img", *now_there).state, DigestPool::State::queued) << c.what;
        EXPECT_TRUE(test::wait_for_file_text(dir / "service.log", "digest done: " + path)) << c.what;
        EXPECT_EQ(pool.request("t.img", *now_there).state, DigestPool::State::known) << c.what;
    }
}

// A link's target, "file" or "directory": what a test planted at a name, or found there after.
std::string what_is_at(const std::string& path) {
    const auto type = fs::symlink_status(path).type();
    if (type == fs::file_type::symlink) return fs::read_symlink(path);
    return type == fs::file_type::regular ? "file" : type == fs::file_type::directory ? "directory" : "";
}

// What is at a link's name before the link is made, and what the maker does about it: it replaces
// only a link such as it makes (one into the templates directory), and leaves no temporary behind.
TEST(ServiceFiles, TheLinkMakerReplacesOnlyLinksItCouldHaveMade) {
    using Outcome = LinkMaker::Outcome;
    struct Case {
        const char* what;
        std::string planted;  // a link's target ("@" for the templates directory), "file" or "directory"; empty: nothing
        Outcome outcome;
    };
    const Case cases[] = {
        {"a free name", "", Outcome::created},
        {"the same link", "@/t.img", Outcome::already_there},
        {"its link to another template", "@/old.img", Outcome::created},
        {"its link to a template since removed", "@/gone.img", Outcome::created},
        {"a link to a system file", "/etc/shadow", Outcome::occupied},
        {"a link beside the templates directory", "@-old/t.img", Outcome::occupied},
        {"a relative link", "t.img", Outcome::occupied},
        {"a file", "file", Outcome::occupied},
        {"a directory", "directory", Outcome::occupied},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        fs::create_directories(dir / "templates");
        fs::create_directories(dir / "links");
        const std::string templates = fs::canonical(dir / "templates");
        const std::string target = templates + "/t.img", at = dir / "links/ln-t.img";
        std::string planted = c.planted;
        if (planted.starts_with("@")) planted = templates + planted.substr(1);
        if (planted == "file")
            test::write_file(at, "someone else's");
        else if (planted == "directory")
            fs::create_directory(at);
        else if (!planted.empty())
            fs::create_symlink(planted, at);

        const LinkMaker links(dir / "links", templates);
        const auto made = links.make("ln-t.img", target);
        ASSERT_TRUE(made) << c.what << ": " << made.error().message;
        EXPECT_EQ(*made, c.outcome) << c.what;
        EXPECT_EQ(what_is_at(at), c.outcome == Outcome::occupied ? planted : target) << c.what;
        const auto entries = std::distance(fs::directory_iterator(dir / "links"), fs::directory_iterator());
        EXPECT_EQ(entries, 1) << c.what << ": a temporary name is left";
    }
}

// Someone else's file found at the link's name that cannot be put back stays in the directory
// under the temporary name, and the failure says where; the next start leaves it there too.
TEST(ServiceFiles, AFileThatCannotBePutBackIsKept) {
    test::TempDir dir;
    fs::create_directories(dir / "templates");
    fs::create_directories(dir / "links");
    const std::string templates = fs::canonical(dir / "templates");
    const std::string at = dir / "links/ln-t.img";
    fs::create_symlink(templates + "/old.img", at);
    on_exchange = [&](int exchange) {
        if (exchange == 1) {  // a writer puts its file at the name between the maker's look and its trade
            fs::remove(at);
            test::write_file(at, "someone else's");
            return 0;
        }
        return EIO;  // ... and it cannot go back
    };
    const LinkMaker links(dir / "links", templates);
    const auto made = links.make("ln-t.img", templates + "/t.img");
    on_exchange = nullptr;
    ASSERT_FALSE(made);
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(dir / "links"))
        if (what_is_at(entry.path()) == "file") kept.push_back(entry.path().filename());
    ASSERT_EQ(kept.size(), 1u) << made.error().message;
    EXPECT_NE(made.error().message.find("kept as " + kept[0]), std::string::npos) << made.error().message;
    EXPECT_EQ(test::read_file(dir / ("links/" + kept[0])), "someone else's");
    links.remove_leftovers();
    EXPECT_EQ(what_is_at(dir / ("links/" + kept[0])), "file");
}

// What a killed service left behind goes when the next one starts; nothing else does.
TEST(ServiceFiles, CrashLeftoversAreRemovedAtStart) {
    test::ServiceDaemon service;
    const std::string ours = fs::weakly_canonical(service.templates_dir()).string() + "/t.img";
    struct Case {
        std::string path;
        std::string planted;  // as for what_is_at: a link's target, or "file"
        bool removed;
    };
    const Case cases[] = {
        {service.link_dir() + "/.vmr-link-0123456789abcdef", ours, true},
        {service.link_dir() + "/.vmr-link-0123456789abcde0", "/srv/templates/t.img", false},
        {service.link_dir() + "/.vmr-link-fedcba9876543210", "file", false},
        {service.link_dir() + "/.vmr-link-mine", ours, false},
        {service.link_dir() + "/.vmr-link-0123456789abcdeF", ours, false},
        {service.link_dir() + "/ln-vps-tmpl-t.img", ours, false},
        {service.state_file() + ".vmr-new-Ab3xYz", "file", true},
        {service.state_file() + ".vmr-new-Ab3xY", "file", false},
        {service.state_file() + ".vmr-new-Ab-xYz", "file", false},
        {service.state_file() + ".vmr-new-Ab3xYz.old", "file", false},
        {service.state_file() + ".vmr-new-Zz9aa0", "/etc/passwd", false},
        {service.state_file() + ".backup", "file", false},
        {service.state_file() + ".Ab3xYz", "file", false},
    };
    for (const auto& c : cases) {
        if (c.planted == "file")
            test::write_file(c.path, "left");
        else
            fs::create_symlink(c.planted, c.path);
    }
    service.start();
    ASSERT_TRUE(service.wait_for_log("listening on")) << service.log();
    for (const auto& c : cases) EXPECT_EQ(what_is_at(c.path), c.removed ? "" : c.planted) << c.path;
}

}  // namespace
}  // namespace vmr
