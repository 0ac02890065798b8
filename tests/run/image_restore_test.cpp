// Putting the set-aside image back on the file system: what is at the disk path is dropped when
// it is our download and kept aside otherwise, every refusal touches nothing, and a last rename
// that fails puts back what it moved.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/fake_operations.hpp"
#include "run/image_restore.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/temp_dir.hpp"
#include "transfer/partial_mark.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// One directory per case. The member order matters: default initialisers run in declaration order,
// so `dir` must exist before `disk`, and `disk` before the paths and the mark built from it.
struct DiskDir {
    test::TempDir dir;
    std::string disk = dir / "vps_1.qcow2";
    std::string old = disk + ".old";
    std::string failed = disk + ".failed";
    PartialMark mark{disk};

    // Every entry of the directory with its contents ("/" for a directory).
    std::map<std::string, std::string> contents() const {
        // Keyed by bare file name, so the result does not depend on the iteration order or on the
        // temporary directory's path. The mark is a file beside the disk, so a mark left behind
        // shows up as an extra entry. A link to a file is read through and shows its target's
        // text.
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            all[entry.path().filename()] = entry.is_directory() ? "/" : test::read_file(entry.path());
        return all;
    }
};

TEST(ImageRestore, PutsTheOldImageBackAndKeepsOrDropsWhatWasThere) {
    struct Case {
        // The setups return void because ASSERT_TRUE leaves the enclosing function with a plain
        // return.
        const char* name;
        std::function<void(DiskDir&)> setup;
        Lines lines;  // with "P" for the disk path
        // The whole directory, not a subset: a stray mark or an unexpected .failed file fails the
        // case.
        std::map<std::string, std::string> after;
    };
    const std::vector<Case> cases = {
        {"nothing at the disk path", [](DiskDir&) {}, {"文件已重命名为：P"}, {{"vps_1.qcow2", "old image"}}},
        {"our partial download",
         [](DiskDir& d) {
             test::write_file(d.disk, "half");
             ASSERT_TRUE(d.mark.write("ln-t.qcow2", test::kMd5));
         },
         {"已删除未完成的下载文件：P", "文件已重命名为：P"},
         {{"vps_1.qcow2", "old image"}}},
        {"our whole download that failed its checksum",
         [](DiskDir& d) {
             // A rejected mark still makes the file our download, so these bytes are dropped and
             // no .failed file appears.
             test::write_file(d.disk, "whole but wrong");
             ASSERT_TRUE(d.mark.write("ln-t.qcow2"));
             ASSERT_TRUE(d.mark.reject());
         },
         {"已删除未完成的下载文件：P", "文件已重命名为：P"},
         {{"vps_1.qcow2", "old image"}}},
        {"a verified new image is kept aside",
         [](DiskDir& d) { test::write_file(d.disk, "new image"); },
         {"文件已重命名为：P.failed", "文件已重命名为：P"},
         {{"vps_1.qcow2", "old image"}, {"vps_1.qcow2.failed", "new image"}}},
        {"a mark whose download never wrote a byte",
         [](DiskDir& d) { ASSERT_TRUE(d.mark.write("ln-t.qcow2", test::kMd5)); },
         {"文件已重命名为：P"},
         {{"vps_1.qcow2", "old image"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskDir d;
        // Written before the setup runs, since each case here needs a set-aside image to put back.
        test::write_file(d.old, "old image");
        c.setup(d);
        test::ConsoleCapture capture;
        ASSERT_TRUE(put_back_set_aside_image(d.disk, capture.console)) << capture.stdout_text();
        Lines expected;
        // `line` is a copy, as the cases are const. Only the first P is replaced, so "P.failed"
        // becomes the disk path followed by ".failed". Each template line needs a P: without one,
        // find gives npos and replace throws.
        for (std::string line : c.lines) expected.push_back(line.replace(line.find('P'), 1, d.disk));
        // Compares the order too: what stood at the disk path is dealt with before the old image
        // takes its place.
        EXPECT_EQ(capture.lines(), expected);
        EXPECT_EQ(d.contents(), c.after);
    }
}

TEST(ImageRestore, RefusesAndTouchesNothing) {
    struct Case {
        const char* name;
        std::function<void(DiskDir&)> setup;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no set-aside image", [](DiskDir& d) { test::write_file(d.disk, "new"); }, "不存在或不是普通文件"},
        {"set-aside path is a directory",
         [](DiskDir& d) {
             fs::create_directory(d.old);
             test::write_file(d.disk, "new");
         },
         "不存在或不是普通文件"},
        // Followed, the link would make the disk whatever it points at.
        {"set-aside path is a link to an image",
         [](DiskDir& d) {
             // The target is a regular file, so a check that followed the link would accept it.
             test::write_file(d.dir / "other.qcow2", "another domain's image");
             fs::create_symlink(d.dir / "other.qcow2", d.old);
             test::write_file(d.disk, "new");
         },
         "不存在或不是普通文件"},
        {"the place for what is there is taken",
         [](DiskDir& d) {
             // No mark is written, so the file at the disk path has to be kept, and its name is
             // already taken. A plain rename would silently replace the earlier file.
             test::write_file(d.old, "old image");
             test::write_file(d.disk, "new");
             test::write_file(d.failed, "earlier failure");
         },
         "已存在，无法保留"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskDir d;
        c.setup(d);
        // Taken after the setup and before the call, so it holds exactly what a refusal must
        // leave.
        const auto before = d.contents();
        test::ConsoleCapture capture;
        const auto put_back = put_back_set_aside_image(d.disk, capture.console);
        // Fatal, because the next line reads the error, which exists only on failure.
        ASSERT_FALSE(put_back);
        EXPECT_THAT(put_back.error().message, HasSubstr(c.reason));
        EXPECT_EQ(capture.stdout_text(), "");
        EXPECT_EQ(d.contents(), before);
    }
}

// The image's way back is barred only at the last step: the set-aside image is a mount point
// (in a mount namespace of a child of its own), which no rename can move. What was moved out of
// its way comes back, with its mark.
TEST(ImageRestore, AFinalRenameThatFailsPutsBackWhatItMoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    struct Case {
        const char* name;
        bool ours;
    };
    for (const Case c : {Case{"our partial download", true}, Case{"another file", false}}) {
        SCOPED_TRACE(c.name);
        DiskDir d;
        test::write_file(d.old, "old image");
        test::write_file(d.disk, "half");
        // Only the mark tells the two cases apart. Even our own download must come back here, so
        // it cannot be gone for good before the last rename has succeeded.
        if (c.ours) {
            ASSERT_TRUE(d.mark.write("ln-t.qcow2", test::kMd5));
        }
        const auto before = d.contents();
        // The child reports through the text it returns, and its mounts end with its namespace.
        // The parent can then look at the same directory without the bind mount.
        const test::Finished child = test::run_forked([&]() -> std::string {
            // The order matters: a namespace of its own first, then private propagation from the
            // root down, so that the bind mount does not spread to the host. Binding the file onto
            // itself makes it a mount point, and renaming one fails with EBUSY.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(d.old.c_str(), d.old.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return std::string("no private mount: ") + std::strerror(errno);
            test::ConsoleCapture capture;
            const auto put_back = put_back_set_aside_image(d.disk, capture.console);
            std::string seen = put_back ? "put back" : put_back.error().message;
            seen += "|" + capture.stdout_text() + "|";
            for (const auto& [name, text] : d.contents()) seen += name + "=" + text + ";";
            return seen;
        });
        // The two bars enclose an empty stdout: moves that were undone are not announced. Without
        // a mark the text ends "busy||vps_1.qcow2=half;vps_1.qcow2.old=old image;", in the map's
        // sorted order.
        std::string expected = "无法将 " + d.old + " 重命名为 " + d.disk + ": Device or resource busy||";
        for (const auto& [name, text] : before) expected += name + "=" + text + ";";
        EXPECT_EQ(child.out, expected);
        EXPECT_EQ(d.contents(), before);
    }
}

}  // namespace
}  // namespace vmr
