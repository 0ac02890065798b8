// Putting a verified staged image in place of a shut-off domain's, on real directories.
#include <fcntl.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "host/image_swap.hpp"
#include "run/image_restore.hpp"
#include "support/console_capture.hpp"
#include "support/result_text.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Lines kept, and a hook that runs as each one is printed: between the two renames, the first
// rename's line is the only moment a test can act.
class HookedLines final : public LineOutput {
public:
    void plain(std::string_view text) override {
        lines.emplace_back(text);
        if (on_line) on_line(text);
    }
    void error(std::string_view text) override { plain(text); }

    std::vector<std::string> lines;
    std::function<void(std::string_view)> on_line;
};

class ImageSwap : public ::testing::Test {
public:
    void SetUp() override {
        write_file(disk, "old image");
        write_file(staged, "new image");
        verified = FileDescriptor(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(verified);
    }
    // Another file put where the staged one was, as someone with write access to the directory can.
    void replace_staged() {
        write_file(dir / "impostor", "impostor");
        fs::rename(dir / "impostor", staged);
    }
    // Every entry of the directory with what it holds.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            all[entry.path().filename()] = entry.is_regular_file() ? read_file(entry.path()) : "(not a file)";
        return all;
    }

    test::TempDir dir;
    std::string disk = dir / "vps_1.qcow2";
    std::string staged = staged_image_path(disk);
    HookedLines console;
    FileDescriptor verified;
};

TEST_F(ImageSwap, StagesBesideTheImageUnderANameOfItsOwn) {
    EXPECT_EQ(staged, disk + ".vm-reimage-download");
}

TEST_F(ImageSwap, SetsTheOldImageAsideAndPutsTheNewOneInPlace) {
    const auto swapped = swap_in_staged_image(disk, staged, verified, console);
    ASSERT_EQ(test::failure_of(swapped), std::nullopt);
    EXPECT_EQ(*swapped, disk + ".old");
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"vps_1.qcow2", "new image"},
                                                           {"vps_1.qcow2.old", "old image"}}));
    EXPECT_EQ(console.lines, (std::vector<std::string>{"文件已重命名为：" + disk + ".old", "文件已重命名为：" + disk}));
}

// What can be seen before the first rename refuses the swap with nothing changed.
TEST_F(ImageSwap, RefusesWhatItCanSeeBeforeChangingAnything) {
    struct Case {
        const char* name;
        std::function<void(ImageSwap&)> prepare;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {"an image set aside by an earlier run", [](ImageSwap& t) { write_file(t.disk + ".old", "earlier"); },
         ".old 已存在（上次运行留下的原始磁盘文件）"},
        {"a dangling link at the set-aside path", [](ImageSwap& t) { fs::create_symlink("/nonexistent", t.disk + ".old"); },
         ".old 已存在"},
        {"no staged image", [](ImageSwap& t) { fs::remove(t.staged); }, "No such file or directory"},
        {"a staged link", [](ImageSwap& t) {
             fs::remove(t.staged);
             fs::create_symlink(t.disk, t.staged);
         }, "已不是校验过的文件"},
        {"another file staged since the checksum", [](ImageSwap& t) { t.replace_staged(); }, "已不是校验过的文件"},
        {"no verified file kept open", [](ImageSwap& t) { t.verified = FileDescriptor(); }, "未保持打开"},
        {"no image at the disk path", [](ImageSwap& t) { fs::remove(t.disk); }, "No such file or directory"},
        {"a link at the disk path", [](ImageSwap& t) {
             fs::rename(t.disk, t.dir / "image");
             fs::create_symlink(t.dir / "image", t.disk);
         }, "是符号链接"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
        SetUp();
        write_file(dir / "image", "old image");
        c.prepare(*this);
        const auto before = files();
        const auto swapped = swap_in_staged_image(disk, staged, verified, console);
        ASSERT_FALSE(swapped);
        EXPECT_NE(swapped.error().message.find(c.message_part), std::string::npos) << swapped.error().message;
        EXPECT_EQ(files(), before);
    }
}

// The staged image gone between the renames: the disk path is empty and the old image aside,
// which is exactly what the restore puts back.
TEST_F(ImageSwap, AFailureBetweenTheRenamesLeavesWhatTheRestorePutsBack) {
    console.on_line = [this](std::string_view line) {
        if (line == "文件已重命名为：" + disk + ".old") fs::remove(staged);
    };
    const auto swapped = swap_in_staged_image(disk, staged, verified, console);
    ASSERT_FALSE(swapped);
    EXPECT_NE(swapped.error().message.find("原始磁盘文件在 " + disk + ".old，可用 vm-reimage --restore 放回"),
              std::string::npos)
        << swapped.error().message;
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"vps_1.qcow2.old", "old image"}}));

    console.on_line = nullptr;
    ASSERT_EQ(test::failure_of(put_back_set_aside_image(disk, console)), std::nullopt);
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"vps_1.qcow2", "old image"}}));
}

// Another file slipped in between the look and the rename is moved back out of the disk path.
TEST_F(ImageSwap, AFileSwappedInBeforeTheRenameNeverStaysAtTheDiskPath) {
    console.on_line = [this](std::string_view line) {
        if (line == "文件已重命名为：" + disk + ".old") replace_staged();
    };
    const auto swapped = swap_in_staged_image(disk, staged, verified, console);
    ASSERT_FALSE(swapped);
    EXPECT_NE(swapped.error().message.find("不是校验过的文件，已将它移回 " + staged), std::string::npos)
        << swapped.error().message;
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"vps_1.qcow2.old", "old image"},
                                                           {fs::path(staged).filename(), "impostor"}}));
}

// The staging path takes nothing but a file of its own or nothing at all.
TEST_F(ImageSwap, StagingRefusesALinkOrAnythingButAFile) {
    EXPECT_TRUE(check_staging_possible(staged));
    fs::remove(staged);
    EXPECT_TRUE(check_staging_possible(staged));
    fs::create_symlink(dir / "nowhere", staged);
    const auto link = check_staging_possible(staged);
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().message.find(staged + " 是符号链接"), std::string::npos);
    fs::remove(staged);
    fs::create_directory(staged);
    EXPECT_FALSE(check_staging_possible(staged));
}

}  // namespace
}  // namespace vmr
