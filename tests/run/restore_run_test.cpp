// The restore's refusals and order against fake operations.
#include <functional>

#include <gtest/gtest.h>

#include "peers/fake_operations.hpp"
#include "run/restore_run.hpp"
#include "support/console_capture.hpp"

namespace vmr {
namespace {

using test::green;
using test::red;
using Lines = std::vector<std::string>;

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

}  // namespace
}  // namespace vmr
