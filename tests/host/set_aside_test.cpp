// Moving a disk image aside under ".old" on real directories.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "host/set_aside.hpp"
#include "support/child.hpp"
#include "support/result_text.hpp"
#include "support/console_capture.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A run of slashes before the name shrinks to one, except at the root: /data/vm///disk0.img gives
// /data/vm/disk0.img.old, while //disk0.img keeps both. The double slash inside /data//vm also
// stays, and blanks are kept as part of the name.
TEST(SetAsidePath, KeepsTheDirectoryAndAppendsOld) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/data/vm/disk0.img", "/data/vm/disk0.img.old"},
        {"disk0.img", "disk0.img.old"},
        {"images/disk0.img", "images/disk0.img.old"},
        {"./disk0.img", "./disk0.img.old"},
        {"/disk0.img", "/disk0.img.old"},
        {"//disk0.img", "//disk0.img.old"},
        {"/data/vm///disk0.img", "/data/vm/disk0.img.old"},
        {"/data//vm/disk0.img", "/data//vm/disk0.img.old"},
        {"/data/vm/ disk0.img ", "/data/vm/ disk0.img .old"},
    };
    for (const auto& [disk, expected] : cases) EXPECT_EQ(set_aside_path(disk), expected) << disk;
}

// Where the image went, or nothing when it was not moved (a failed rename included).
std::optional<std::string> moved_to(const SetAside& result) { return result.value_or(std::nullopt); }

// A call has three outcomes: moved, with the new path; refused, with neither path nor failure; and
// a failed rename, with the system's error text. Tests check failure_of as well, since moved_to is
// empty for both of the last two.
class SetAsideOnDisk : public ::testing::Test {
protected:
    SetAside set_aside(const std::string& path) { return rename_file_with_old_suffix(path, capture.console); }

    test::TempDir dir;
    std::string disk = dir / "disk0.img";
    std::string old = dir / "disk0.img.old";
    test::ConsoleCapture capture;
};

TEST_F(SetAsideOnDisk, MovesARegularFile) {
    write_file(disk, "image");
    const SetAside result = set_aside(disk);
    EXPECT_EQ(moved_to(result), old);
    EXPECT_EQ(test::failure_of(result), std::nullopt);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"文件已重命名为：" + old});
    // symlink_status looks at the name itself and does not follow a link, so even a dangling link
    // left behind would count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(disk)));
    EXPECT_EQ(read_file(old), "image");
}

TEST_F(SetAsideOnDisk, MovesTheLinkNotItsTarget) {
    const std::string target = dir / "real.img";
    write_file(target, "image");
    fs::create_symlink(target, disk);
    EXPECT_EQ(moved_to(set_aside(disk)), old);
    EXPECT_TRUE(fs::is_symlink(old));
    EXPECT_EQ(fs::read_symlink(old), target);
    EXPECT_EQ(read_file(target), "image");
    EXPECT_FALSE(fs::exists(fs::symlink_status(disk)));
}

TEST_F(SetAsideOnDisk, BareFileNameIsRelativeToTheCurrentDirectory) {
    write_file(disk, "image");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const SetAside result = set_aside("disk0.img");
    // The current directory belongs to the whole process, so it is put back before the checks. The
    // returned path stays relative, as the caller wrote it.
    fs::current_path(before);
    EXPECT_EQ(moved_to(result), "disk0.img.old");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"文件已重命名为：disk0.img.old"});
    EXPECT_EQ(read_file(old), "image");
}

// Cases where nothing may move: the disk path and whatever lies at the set-aside path stay as they were.
TEST_F(SetAsideOnDisk, RefusesAndMovesNothing) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string path;
        std::string line;
    };
    const std::string invalid = "路径无效或不是文件：" + disk;
    const std::string taken = "目标文件已重命名，无法重命名";
    // /dev/null exists but is not a regular file, and a trailing slash asks for a directory, so
    // disk0.img/ is refused though disk0.img is there. In the last three cases the image is fine
    // and only the occupied .old name stands in the way.
    const std::vector<Case> cases = {
        {"missing", [] {}, disk, invalid},
        {"directory", [&] { fs::create_directory(disk); }, disk, invalid},
        {"dangling_link", [&] { fs::create_symlink(dir / "nowhere", disk); }, disk, invalid},
        {"link_to_directory", [&] { fs::create_symlink(dir.path(), disk); }, disk, invalid},
        {"device_node", [] {}, "/dev/null", "路径无效或不是文件：/dev/null"},
        {"trailing_slash", [&] { write_file(disk, "image"); }, disk + "/", "路径无效或不是文件：" + disk + "/"},
        {"old_is_file", [&] { write_file(disk, "image"), write_file(old, "earlier"); }, disk, taken},
        {"old_is_directory", [&] { write_file(disk, "image"), fs::create_directory(old); }, disk, taken},
        // A link to nothing passes the existence test, but is still not replaced.
        {"old_is_dangling_link", [&] { write_file(disk, "image"), fs::create_symlink(dir / "nowhere", old); }, disk,
         taken},
    };
    for (const auto& c : cases) {
        // What the previous case left must go first. remove_all deletes a link itself, so clearing
        // up after link_to_directory does not touch the test directory it points to.
        fs::remove_all(disk);
        fs::remove_all(old);
        c.prepare();
        // Types are recorded rather than mere existence: a missing name has a type too, so before
        // and after can be compared in every case.
        const auto disk_before = fs::symlink_status(disk).type();
        const auto old_before = fs::symlink_status(old).type();
        test::ConsoleCapture fresh;
        const SetAside result = rename_file_with_old_suffix(c.path, fresh.console);
        EXPECT_EQ(moved_to(result), std::nullopt) << c.name;
        EXPECT_EQ(test::failure_of(result), std::nullopt) << c.name;
        EXPECT_EQ(fresh.lines(), std::vector<std::string>{c.line}) << c.name;
        EXPECT_EQ(fs::symlink_status(disk).type(), disk_before) << c.name;
        EXPECT_EQ(fs::symlink_status(old).type(), old_before) << c.name;
        if (fs::is_regular_file(fs::symlink_status(disk))) {
            EXPECT_EQ(read_file(disk), "image") << c.name;
        }
    }
}

// The base name fits, the set-aside name does not: the rename itself fails, even as root.
TEST_F(SetAsideOnDisk, ReportsAFailedRename) {
    // 252 characters fit the usual limit of 255 bytes for a file name, but .old makes it 256.
    const std::string long_disk = dir / std::string(252, 'd');
    write_file(long_disk, "image");
    const SetAside result = set_aside(long_disk);
    EXPECT_EQ(moved_to(result), std::nullopt);
    EXPECT_EQ(test::failure_of(result), "File name too long");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "无法将 " + long_disk + " 重命名为 " + long_disk + ".old：File name too long");
    EXPECT_EQ(read_file(long_disk), "image");
}

// A directory on a read-only mount stops even root. The mount lives in a private mount namespace
// of a child process, so nothing outside the test sees it.
TEST_F(SetAsideOnDisk, ReportsAFailedRenameOnAReadOnlyMount) {
    write_file(disk, "image");
    const auto ran = test::run_forked([&]() -> std::string {
        // Status 77 becomes a skip, since a private namespace needs a privilege the machine may
        // not grant; 78 makes the status check below fail. _exit runs no destructors for the
        // child's copies of the fixture's objects.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        const char* path = dir.path().c_str();
        // The order matters. Mounts are made private first, so that later ones do not spread to
        // the parent's namespace. Binding the directory to itself makes it a mount point, which
        // the remount needs, and the read-only flag takes effect only in that separate remount.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(path, path, nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            ::_exit(78);
        test::ConsoleCapture in_child;
        const SetAside result = rename_file_with_old_suffix(disk, in_child.console);
        // The child has its own copy of memory, so the outcome travels back as text. The expected
        // text lacks the "(moved)" mark, which shows that no path was returned.
        return test::failure_of(result).value_or("") + "\n" + in_child.stdout_text() +
               (moved_to(result) ? "(moved)" : "");
    });
    if (ran.status == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(ran.status, 0) << ran.out;
    const std::string& text = ran.out;
    EXPECT_EQ(text, "Read-only file system\n无法将 " + disk + " 重命名为 " + old + "：Read-only file system\n");
    EXPECT_EQ(read_file(disk), "image");
    EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
}

}  // namespace
}  // namespace vmr
