// The way back after a failed re-image: the image put back on the file system, the restore's
// refusals and order against fake operations, the per-domain lock, and the command line that
// reaches both.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run/command_line.hpp"
#include "run/domain_lock.hpp"
#include "run/image_restore.hpp"
#include "run/restore_run.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "peers/fake_operations.hpp"
#include "support/temp_dir.hpp"
#include "transfer/partial_mark.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using test::green;
using test::red;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Putting the set-aside image back.

struct DiskDir {
    test::TempDir dir;
    std::string disk = dir / "vps_1.qcow2";
    std::string old = disk + ".old";
    std::string failed = disk + ".failed";
    PartialMark mark{disk};

    // Every entry of the directory with its contents ("/" for a directory).
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            all[entry.path().filename()] = entry.is_directory() ? "/" : test::read_file(entry.path());
        return all;
    }
};

TEST(ImageRestore, PutsTheOldImageBackAndKeepsOrDropsWhatWasThere) {
    struct Case {
        const char* name;
        std::function<void(DiskDir&)> setup;
        Lines lines;  // with "P" for the disk path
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
        test::write_file(d.old, "old image");
        c.setup(d);
        test::ConsoleCapture capture;
        ASSERT_TRUE(put_back_set_aside_image(d.disk, capture.console)) << capture.stdout_text();
        Lines expected;
        for (std::string line : c.lines) expected.push_back(line.replace(line.find('P'), 1, d.disk));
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
             test::write_file(d.dir / "other.qcow2", "another domain's image");
             fs::create_symlink(d.dir / "other.qcow2", d.old);
             test::write_file(d.disk, "new");
         },
         "不存在或不是普通文件"},
        {"the place for what is there is taken",
         [](DiskDir& d) {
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
        const auto before = d.contents();
        test::ConsoleCapture capture;
        const auto put_back = put_back_set_aside_image(d.disk, capture.console);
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
        if (c.ours) ASSERT_TRUE(d.mark.write("ln-t.qcow2", test::kMd5));
        const auto before = d.contents();
        const test::Finished child = test::run_forked([&]() -> std::string {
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
        std::string expected = "无法将 " + d.old + " 重命名为 " + d.disk + ": Device or resource busy||";
        for (const auto& [name, text] : before) expected += name + "=" + text + ";";
        EXPECT_EQ(child.out, expected);
        EXPECT_EQ(d.contents(), before);
    }
}

// ---------------------------------------------------------------------------------------------
// The restore's order and refusals.

TEST(RestoreRun, PutsBackStartsAndLooksForTheGuest) {
    test::FakeOperations ops;
    test::ConsoleCapture capture;
    EXPECT_EQ(run_restore("vps_1", capture.console, ops), 0);
    const std::string disk = *ops.disk;
    EXPECT_EQ(ops.calls, (Lines{"lock vps_1", "state vps_1", "locate vps_1", "put back " + disk, "forget vps_1",
                                "start vps_1", "macs vps_1", "arp 1 5 10"}));
    EXPECT_EQ(capture.lines(), (Lines{green("恢复虚拟机 vps_1 的原始磁盘文件"), green("虚拟机 vps_1 的原始磁盘路径为：" + disk),
                                      green("虚拟机 vps_1 的 MAC 地址为：52:54:00:12:34:56"),
                                      green("虚拟机 vps_1 已在原始磁盘文件 " + disk + " 上运行")}));
}

TEST(RestoreRun, EachRefusalEndsWithOneAndStopsWhereItMust) {
    struct Case {
        const char* name;
        std::function<void(test::FakeOperations&)> setup;
        std::string last_line;
        std::string last_call;
    };
    const std::string disk = *test::FakeOperations().disk;
    const std::vector<Case> cases = {
        {"locked", [](auto& o) { o.lock_failure = "另一次运行（pid 42）正在处理该虚拟机"; },
         red("无法锁定虚拟机 vps_1：另一次运行（pid 42）正在处理该虚拟机，退出程序。"), "lock vps_1"},
        {"no daemon", [](auto& o) { o.states = {fail("无法连接到libvirt守护进程")}; },
         red("无法获取虚拟机 vps_1 的状态：无法连接到libvirt守护进程，退出程序。"), "state vps_1"},
        {"running", [](auto& o) { o.states = {1}; },
         red("虚拟机 vps_1 未关闭（当前状态为: 1），请先关闭它，退出程序。"), "state vps_1"},
        {"paused", [](auto& o) { o.states = {3}; },
         red("虚拟机 vps_1 未关闭（当前状态为: 3），请先关闭它，退出程序。"), "state vps_1"},
        {"no vda file", [](auto& o) { o.disk = fail("没有 vda 磁盘文件"); }, red("未找到虚拟机 vps_1 的 vda 磁盘文件，退出程序。"),
         "locate vps_1"},
        {"put back refused", [](auto& o) { o.put_back_failure = "x.old 不存在或不是普通文件"; },
         red("无法恢复原始磁盘文件：x.old 不存在或不是普通文件，退出程序。"), "put back " + disk},
        {"does not start", [](auto& o) { o.start_failure = "状态为 5"; },
         red("虚拟机 vps_1 未能启动：状态为 5，原始磁盘文件已放回 " + disk + "，退出程序。"), "start vps_1"},
    };
    for (const auto& c : cases) {
        test::FakeOperations ops;
        c.setup(ops);
        test::ConsoleCapture capture;
        EXPECT_EQ(run_restore("vps_1", capture.console, ops), 1) << c.name;
        EXPECT_EQ(capture.lines().back(), c.last_line) << c.name;
        EXPECT_EQ(ops.calls.back(), c.last_call) << c.name;
    }
}

// The name comes from the command line and goes to a root terminal; old neighbour entries that
// cannot be forgotten put the finding in doubt, not the restore.
TEST(RestoreRun, ShowsTheNameEscapedAndSaysWhenTheLookMayBeStale) {
    test::FakeOperations ops;
    ops.forget_failure = "Operation not permitted";
    test::ConsoleCapture capture;
    EXPECT_EQ(run_restore("x\x1b]0;TITLE\x07", capture.console, ops), 0);
    EXPECT_EQ(capture.lines().at(0), green("恢复虚拟机 x\\x1b]0;TITLE\\x07 的原始磁盘文件"));
    EXPECT_EQ(capture.lines().at(2),
              "无法清除虚拟机 x\\x1b]0;TITLE\\x07 在本机 ARP 表中的旧记录（Operation not permitted），找到的 MAC "
              "地址可能来自恢复之前。");
    EXPECT_EQ(capture.stdout_text().find("\x1b]"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// One run per domain.

TEST(DomainLock, OneHolderPerDomainAndReleasedWithItsHolder) {
    test::TempDir dir;
    const std::string locks = dir / "locks";
    {
        auto first = lock_domain(locks, "vps_1");
        ASSERT_TRUE(first) << first.error().message;
        const auto second = lock_domain(locks, "vps_1");
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held);
        EXPECT_EQ(second.error().holder, "pid " + std::to_string(::getpid()));
        EXPECT_TRUE(lock_domain(locks, "vps_2")) << "other domains are not held up";
    }
    EXPECT_TRUE(lock_domain(locks, "vps_1")) << "the lock goes with its holder";
    struct stat info {};
    ASSERT_EQ(::stat(locks.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(DomainLock, EveryNameGetsAFileOfItsOwnInsideTheDirectory) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vps_1", "/l/vps_1.lock"},
        {"../../etc/passwd", "/l/..%2F..%2Fetc%2Fpasswd.lock"},
        {"a b\n", "/l/a%20b%0A.lock"},
        {"虚", "/l/%E8%99%9A.lock"},
        {"", "/l/.lock"},
    };
    for (const auto& [name, path] : cases) EXPECT_EQ(domain_lock_path("/l", name), path) << name;
    const std::string long_a(300, 'a'), long_b = std::string(299, 'a') + "b";
    const std::string path_a = domain_lock_path("/l", long_a), path_b = domain_lock_path("/l", long_b);
    EXPECT_NE(path_a, path_b);
    EXPECT_LE(fs::path(path_a).filename().string().size(), 255u);
}

TEST(DomainLock, RefusesALockDirectoryOthersCanWriteAndAPlantedLink) {
    test::TempDir dir;
    const std::string shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(0777));
    const auto refused = lock_domain(shared, "vps_1");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().held);
    EXPECT_FALSE(fs::exists(shared + "/vps_1.lock"));

    const std::string own = dir / "own";
    ASSERT_TRUE(lock_domain(own, "vps_0"));
    fs::create_symlink(dir / "victim", own + "/vps_1.lock");
    EXPECT_FALSE(lock_domain(own, "vps_1"));
    EXPECT_FALSE(fs::exists(dir / "victim")) << "nothing was created through the link";
}

// ---------------------------------------------------------------------------------------------
// The command line.

TEST(CommandLine, Parses) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> failure;
        std::function<void(const CommandLine&)> check;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, [](const CommandLine& c) { EXPECT_FALSE(c.help || c.version || c.config_path || c.restore_domain); }},
        {{"--help"}, std::nullopt, [](const CommandLine& c) { EXPECT_TRUE(c.help); }},
        {{"-h"}, std::nullopt, [](const CommandLine& c) { EXPECT_TRUE(c.help); }},
        {{"-V"}, std::nullopt, [](const CommandLine& c) { EXPECT_TRUE(c.version); }},
        {{"-c", "/x.toml", "--restore", "vps 1"}, std::nullopt,
         [](const CommandLine& c) {
             EXPECT_EQ(c.config_path, "/x.toml");
             EXPECT_EQ(c.restore_domain, "vps 1");
         }},
        {{"--config=/y.toml"}, std::nullopt, [](const CommandLine& c) { EXPECT_EQ(c.config_path, "/y.toml"); }},
        {{"--restore=-x"}, std::nullopt, [](const CommandLine& c) { EXPECT_EQ(c.restore_domain, "-x"); }},
        {{"--bogus"}, "未知选项 --bogus", nullptr},
        {{"-x"}, "未知选项 -x", nullptr},
        {{"--restore"}, "选项 --restore 需要一个值", nullptr},
        {{"-c"}, "选项 -c 需要一个值", nullptr},
        {{"-V", "-c"}, "选项 -c 需要一个值", nullptr},
        {{"--help=x"}, "选项 --help 不接受值", nullptr},
        {{"--he=x"}, "未知选项 --he=x", nullptr},
        {{"-hx"}, "未知选项 -x", nullptr},
        {{"-V", "-é"}, "未知选项 -é", nullptr},
        {{"-V", "-hé"}, "未知选项 -hé", nullptr},
        {{"vps_1"}, "多余的参数 vps_1", nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"vm-reimage"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const auto parsed = parse_command_line(static_cast<int>(args.size()), argv.data());
        const std::string shown = ::testing::PrintToString(c.args);
        if (c.failure) {
            ASSERT_FALSE(parsed) << shown;
            EXPECT_EQ(parsed.error().message, *c.failure) << shown;
        } else {
            ASSERT_TRUE(parsed) << shown << ": " << parsed.error().message;
            c.check(*parsed);
        }
    }
}

TEST(CommandLine, TheProgramAnswersWithoutSettingsAndRefusesWhatItDoesNotKnow) {
    const std::string program = std::string(VMR_BINARY_DIR) + "/vm-reimage";
    const std::map<std::string, std::string> no_settings = {{"VM_REIMAGE_CONFIG", "/nonexistent/config.toml"}};
    const auto help = test::run_command({program, "--help"}, "", no_settings);
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--restore"));
    EXPECT_EQ(help.err, "");
    const auto version = test::run_command({program, "--version"}, "", no_settings);
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, ::testing::MatchesRegex("vm-reimage [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--frobnicate"}, {"--restore"}, {"extra"}}) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), wrong.begin(), wrong.end());
        const auto refused = test::run_command(argv, "", no_settings);
        EXPECT_EQ(refused.status, 2) << wrong.front();
        EXPECT_EQ(refused.out, "") << wrong.front();
        EXPECT_THAT(refused.err, HasSubstr("--help")) << wrong.front();
    }
    // -c names the settings file, ahead of the environment.
    test::TempDir dir;
    const auto named = test::run_command({program, "-c", dir / "absent.toml"}, "", no_settings);
    EXPECT_EQ(named.status, 1);
    EXPECT_THAT(named.err, HasSubstr(dir / "absent.toml"));
    EXPECT_EQ(named.out, "") << "no question was asked";
}

}  // namespace
}  // namespace vmr
