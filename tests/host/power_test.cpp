// Stopping and starting a domain on libvirt's test driver, where a shutdown request takes
// effect at once. The wait after the request is played on the driver's stock node by the test
// itself, second by second; a real guest that ignores the request: see the libvirtd tests.
#include <chrono>

#include <gtest/gtest.h>

#include "host/libvirt_handles.hpp"
#include "host/power.hpp"
#include "peers/libvirt_test_node.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/result_text.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

constexpr std::chrono::milliseconds kOneSecond = std::chrono::seconds(1);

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
        std::optional<std::string> refusal;  // nothing: confirmed stopped
        std::vector<std::string> lines;
        std::vector<int> sleeps;
    };
    const std::vector<Case> cases = {
        {"running", false, {}, {"虚拟机 running 正在运行，尝试正常关机...", "虚拟机 running 已成功关闭"}, {1000}},
        // Any state but shut off may have QEMU holding the image: not stopped.
        {"blocked", false, "虚拟机 blocked 当前状态为: 2", {"虚拟机 blocked 当前状态为: 2"}, {}},
        {"paused", false, "虚拟机 paused 当前状态为: 3", {"虚拟机 paused 当前状态为: 3"}, {}},
        {"shutoff", false, {}, {"虚拟机 shutoff 当前状态为: 5"}, {}},
        {"crashed", false, "虚拟机 crashed 当前状态为: 6", {"虚拟机 crashed 当前状态为: 6"}, {}},
        // No domain of that name: nothing of it can be running.
        {"absent", false, {}, {"虚拟机 absent 未找到"}, {}},
        // Nothing known: its disk must not be touched.
        {"running", true, "无法连接到libvirt守护进程", {"无法连接到libvirt守护进程"}, {}},
    };
    for (const auto& c : cases) {
        test::ConsoleCapture capture;
        test::FakeClock clock;
        const auto stopped =
            check_vm_status_and_shutdown(c.vm_name, c.unreachable ? unreachable : uri, kOneSecond, capture.console, clock);
        EXPECT_EQ(test::failure_of(stopped), c.refusal) << c.vm_name;
        EXPECT_EQ(capture.lines(), c.lines) << c.vm_name;
        EXPECT_EQ(clock.naps, c.sleeps) << c.vm_name;
    }
}

TEST_F(PowerOnTestDriver, Starting) {
    struct Case {
        std::string vm_name;
        bool unreachable;
        std::optional<std::string> refusal;  // nothing: running afterwards
        std::vector<std::string> lines;
    };
    const std::string already = "internal error: Domain 'paused' is already running";
    const std::vector<Case> cases = {
        // The node file is read afresh by every connection: only a read on the connection that
        // started the domain can see it running.
        {"shutoff", false, {}, {"虚拟机 shutoff 已成功启动"}},
        {"running", false, {}, {"虚拟机 running 正在运行"}},
        // Only a running domain is spared the start request; this driver refuses it for a paused one.
        {"paused", false, already, {"启动虚拟机 paused 时出错: " + already}},
        {"absent", false, "虚拟机 absent 未找到", {"虚拟机 absent 未找到"}},
        {"shutoff", true, "无法连接到libvirt守护进程", {"无法连接到libvirt守护进程"}},
    };
    for (const auto& c : cases) {
        test::ConsoleCapture capture;
        EXPECT_EQ(test::failure_of(start_vm(c.vm_name, c.unreachable ? unreachable : uri, capture.console)), c.refusal)
            << c.vm_name;
        EXPECT_EQ(capture.lines(), c.lines) << c.vm_name;
    }
}

// The stock node keeps its state for as long as any connection of this process to it is open, so
// the connection held here sees and changes the domain the code under test works on. While the
// code sleeps between its reads, the domain is put in the state that the next read is to find: a
// guest that ignores the request is one that is running again after it.
class ShutdownWait : public ::testing::Test {
protected:
    static constexpr const char* kUri = "test:///default";
    static constexpr const char* kName = "test";  // the stock node's one domain, running

    int state() const {
        virDomainInfo info{};
        return virDomainGetInfo(domain.get(), &info) == 0 ? info.state : -1;
    }
    void put_in(int wanted) {
        if (wanted == VIR_DOMAIN_SHUTOFF && state() != VIR_DOMAIN_SHUTOFF) virDomainDestroy(domain.get());
        if (wanted != VIR_DOMAIN_SHUTOFF && state() == VIR_DOMAIN_SHUTOFF) virDomainCreate(domain.get());
        if (wanted == VIR_DOMAIN_RUNNING && state() == VIR_DOMAIN_PAUSED) virDomainResume(domain.get());
        if (wanted == VIR_DOMAIN_PAUSED && state() == VIR_DOMAIN_RUNNING) virDomainSuspend(domain.get());
        EXPECT_EQ(state(), wanted);
    }

    LibvirtConnection held = open_connection(kUri);
    LibvirtDomain domain = lookup_domain(held, kName);
};

TEST_F(ShutdownWait, OnlyShutOffEndsTheWaitAndTheMinuteEndsInAPowerOff) {
    ASSERT_TRUE(domain) << last_libvirt_error("no stock domain");
    const std::string trying = "虚拟机 test 正在运行，尝试正常关机...";
    const std::vector<std::string> forced = {trying, "虚拟机 test 在一分钟内未关闭，强制关机...",
                                             "虚拟机 test 已被强制关闭"};
    const std::vector<std::string> stopped = {trying, "虚拟机 test 已成功关闭"};
    struct Phase {
        int reads;
        int state;
    };
    struct Case {
        const char* name;
        std::vector<Phase> phases;  // the state each read of the wait finds, in order
        std::vector<std::string> lines;
        size_t sleeps;
        std::chrono::milliseconds poll = kOneSecond;
    };
    const Case cases[] = {
        {"still running after a minute", {{60, VIR_DOMAIN_RUNNING}}, forced, 60},
        // A shorter poll notices the stop sooner; the minute is still a minute.
        {"100 ms: still running after a minute", {{600, VIR_DOMAIN_RUNNING}}, forced, 600, std::chrono::milliseconds(100)},
        {"100 ms: shut off at the third read", {{2, VIR_DOMAIN_RUNNING}, {1, VIR_DOMAIN_SHUTOFF}}, stopped, 3,
         std::chrono::milliseconds(100)},
        {"shut off at the last read of the minute", {{59, VIR_DOMAIN_RUNNING}, {1, VIR_DOMAIN_SHUTOFF}}, stopped, 60},
        // A paused QEMU still holds the image open: the wait goes on, and the minute ends it.
        {"paused for the whole minute", {{60, VIR_DOMAIN_PAUSED}}, forced, 60},
        {"paused, then shut off", {{3, VIR_DOMAIN_PAUSED}, {1, VIR_DOMAIN_SHUTOFF}}, stopped, 4},
        {"paused, then running to the end", {{3, VIR_DOMAIN_PAUSED}, {57, VIR_DOMAIN_RUNNING}}, forced, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_in(VIR_DOMAIN_RUNNING);
        std::vector<int> reads;
        for (const auto& phase : c.phases) reads.insert(reads.end(), phase.reads, phase.state);
        test::ConsoleCapture capture;
        test::FakeClock clock;
        clock.after_sleep = [&] {
            ASSERT_LE(clock.naps.size(), reads.size()) << "a read after the minute";
            put_in(reads[clock.naps.size() - 1]);
        };
        EXPECT_TRUE(check_vm_status_and_shutdown(kName, kUri, c.poll, capture.console, clock).has_value());
        EXPECT_EQ(capture.lines(), c.lines);
        EXPECT_EQ(clock.naps, std::vector<int>(c.sleeps, static_cast<int>(c.poll.count())));
        EXPECT_EQ(state(), VIR_DOMAIN_SHUTOFF);
    }
}

}  // namespace
}  // namespace vmr
