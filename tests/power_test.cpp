// Stopping and starting a domain on libvirt's test driver, where a shutdown request takes
// effect at once. The forced power-off after the grace period needs a guest that ignores the
// request: see the libvirtd tests.
#include <gtest/gtest.h>

#include "host/power.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/libvirt_test_node.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

class PowerOnTestDriver : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string uri = test::write_test_node(dir / "node.xml", {{"running", 1, ""},
                                                               {"blocked", 2, ""},
                                                               {"paused", 3, ""},
                                                               {"shutoff", 5, ""},
                                                               {"crashed", 6, ""}});
    std::string unreachable = "test://" + (dir / "missing.xml");
};

TEST_F(PowerOnTestDriver, Stopping) {
    struct Case {
        std::string vm_name;
        bool unreachable;
        bool confirmed_stopped;
        std::vector<std::string> lines;
        std::vector<int> sleeps;
    };
    const std::vector<Case> cases = {
        {"running", false, true, {"虚拟机 running 正在运行，尝试正常关机...", "虚拟机 running 已成功关闭"}, {1}},
        // Any state but shut off may have QEMU holding the image: not stopped.
        {"blocked", false, false, {"虚拟机 blocked 当前状态为: 2"}, {}},
        {"paused", false, false, {"虚拟机 paused 当前状态为: 3"}, {}},
        {"shutoff", false, true, {"虚拟机 shutoff 当前状态为: 5"}, {}},
        {"crashed", false, false, {"虚拟机 crashed 当前状态为: 6"}, {}},
        // No domain of that name: nothing of it can be running.
        {"absent", false, true, {"虚拟机 absent 未找到"}, {}},
        // Nothing known: its disk must not be touched.
        {"running", true, false, {"无法连接到libvirt守护进程"}, {}},
    };
    for (const auto& c : cases) {
        test::ConsoleCapture capture;
        test::FakeClock clock;
        const bool stopped =
            check_vm_status_and_shutdown(c.vm_name, c.unreachable ? unreachable : uri, capture.console, clock);
        EXPECT_EQ(stopped, c.confirmed_stopped) << c.vm_name;
        EXPECT_EQ(capture.lines(), c.lines) << c.vm_name;
        EXPECT_EQ(clock.sleeps, c.sleeps) << c.vm_name;
    }
}

TEST_F(PowerOnTestDriver, Starting) {
    struct Case {
        std::string vm_name;
        bool unreachable;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"shutoff", false, {"虚拟机 shutoff 已成功启动"}},
        {"running", false, {"虚拟机 running 正在运行"}},
        // Only a running domain is spared the start request; this driver refuses it for a paused one.
        {"paused", false, {"启动虚拟机 paused 时出错: internal error: Domain 'paused' is already running"}},
        {"absent", false, {"虚拟机 absent 未找到"}},
        {"shutoff", true, {"无法连接到libvirt守护进程"}},
    };
    for (const auto& c : cases) {
        test::ConsoleCapture capture;
        start_vm(c.vm_name, c.unreachable ? unreachable : uri, capture.console);
        EXPECT_EQ(capture.lines(), c.lines) << c.vm_name;
    }
}

}  // namespace
}  // namespace vmr
