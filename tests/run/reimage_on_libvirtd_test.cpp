// Steps 2, 3, 4 and 8 of a run against the host's real libvirt daemon and a QEMU guest that
// ignores the shutdown request, through the operations the tool itself uses.
#include <filesystem>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/libvirt_handles.hpp"
#include "peers/libvirtd.hpp"
#include "run/real_operations.hpp"
#include "run/step_tables.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using test::SystemLibvirtd;
using ::testing::HasSubstr;

class ReimageOnLibvirtd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemon = std::make_unique<SystemLibvirtd>(); }
    static void TearDownTestSuite() { daemon.reset(); }

    void SetUp() override {
        if (daemon->status() == SystemLibvirtd::Status::cannot_run) GTEST_SKIP() << daemon->reason();
        ASSERT_EQ(daemon->status(), SystemLibvirtd::Status::ready) << daemon->reason();
        settings.hypervisor_uri = SystemLibvirtd::kUri;
    }

    // Clears what the console has shown so far and returns it as lines.
    std::vector<std::string> shown() {
        auto lines = capture.lines();
        capture.out.str("");
        return lines;
    }

    static std::unique_ptr<SystemLibvirtd> daemon;
    test::TempDir dir;
    RunSettings settings;
    test::ConsoleCapture capture;
    test::FakeClock clock;
    RealOperations ops{settings, capture.console, clock};
};

std::unique_ptr<SystemLibvirtd> ReimageOnLibvirtd::daemon;

// Clients connected to the daemon right now, as its administration interface lists them.
int connected_clients() {
    const test::Finished listed = test::run_command({"virt-admin", "srv-clients-list", "libvirtd"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::istringstream rows(listed.out);
    int count = 0;
    std::string row;
    std::getline(rows, row);  // heading
    std::getline(rows, row);  // rule
    while (std::getline(rows, row)) count += row.find_first_not_of(' ') != std::string::npos;
    return count;
}

TEST_F(ReimageOnLibvirtd, ForcedStopSetAsideAndStartOnTheNewImage) {
    test::QemuGuest guest(dir.path().string());
    const std::string& name = guest.name();
    guest.start();
    ASSERT_EQ(guest.state(), "running");

    // The live description of a running domain names the same file.
    const auto live = ops.get_vda_disk_path(name);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->path, guest.image());

    // The guest sits in its firmware and never reacts to the request: one state read a second
    // for the whole minute, then the forced power-off.
    ASSERT_TRUE(ops.check_vm_status_and_shutdown(name, kTenStepRun.shutdown_poll));
    EXPECT_EQ(shown(), (std::vector<std::string>{"虚拟机 " + name + " 正在运行，尝试正常关机...",
                                                  "虚拟机 " + name + " 在一分钟内未关闭，强制关机...",
                                                  "虚拟机 " + name + " 已被强制关闭"}));
    EXPECT_EQ(clock.naps, std::vector<int>(60, 1000));
    EXPECT_EQ(guest.state(), "shut off");

    const auto disk = ops.get_vda_disk_path(name);
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->path, guest.image());
    const SetAside set_aside = ops.rename_file_with_old_suffix(disk->path);
    ASSERT_TRUE(set_aside);
    ASSERT_EQ(*set_aside, guest.image() + ".old");
    EXPECT_EQ(shown(), std::vector<std::string>{"文件已重命名为：" + guest.image() + ".old"});
    EXPECT_FALSE(fs::exists(guest.image()));

    // Without an image at the disk path the guest cannot start, and the start says so.
    const auto refused = ops.start_vm(name);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr(guest.image()));
    EXPECT_EQ(shown(), std::vector<std::string>{"启动虚拟机 " + name + " 时出错: " + refused.error().message});
    EXPECT_EQ(guest.state(), "shut off");

    // A new image of another size at the disk path is what the started guest uses.
    test::run_checked({"qemu-img", "create", "-q", "-f", "qcow2", guest.image(), "16M"});
    EXPECT_TRUE(ops.start_vm(name));
    EXPECT_EQ(shown(), std::vector<std::string>{"虚拟机 " + name + " 已成功启动"});
    EXPECT_EQ(guest.state(), "running");
    const test::VirshResult info = test::virsh({"domblkinfo", name, "vda"});
    EXPECT_NE(info.out.find("Capacity:       16777216"), std::string::npos) << info.out;

    EXPECT_TRUE(ops.start_vm(name));
    EXPECT_EQ(shown(), std::vector<std::string>{"虚拟机 " + name + " 正在运行"});

    // Stopped again, the domain's state is reported and no request is made.
    test::virsh({"destroy", name});
    ASSERT_TRUE(ops.check_vm_status_and_shutdown(name, kTenStepRun.shutdown_poll));
    EXPECT_EQ(shown(), std::vector<std::string>{"虚拟机 " + name + " 当前状态为: 5"});

    // Each operation closed its connection before it returned, also where it found nothing.
    EXPECT_FALSE(ops.get_vda_disk_path("absent-" + name));
    EXPECT_FALSE(ops.start_vm("absent-" + name));
    EXPECT_EQ(connected_clients(), 0);
    {
        const auto held = open_connection(SystemLibvirtd::kUri);
        EXPECT_EQ(connected_clients(), 1);  // the count does see a connection that is still open
    }
}

}  // namespace
}  // namespace vmr
