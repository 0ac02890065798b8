// The liveness check against the real programs: virsh reading libvirt's test driver, and arp
// reading the neighbour table of a private network namespace that holds the guest's MAC.
#include <filesystem>

#include <gtest/gtest.h>

#include "host/liveness.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/private_network.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

// More than a real or scripted program takes on a loaded machine: only a hang reaches it.
constexpr std::chrono::seconds kPlenty{120};

using test::ConsoleCapture;
using test::TempDir;
using Macs = std::vector<std::string>;

// libvirt keeps MAC addresses in lower case whatever the description says.
const std::string kNode = R"(<node>
  <domain type='test'>
    <name>two-nics</name>
    <memory>65536</memory>
    <os><type>hvm</type></os>
    <devices>
      <interface type='network'><mac address='52:54:00:AB:CD:EF'/><source network='default'/><model type='virtio'/></interface>
      <interface type='user'><mac address='52:54:00:12:34:56'/></interface>
    </devices>
  </domain>
  <domain type='test'>
    <name>--inactive</name>
    <memory>65536</memory>
    <os><type>hvm</type></os>
    <devices>
      <interface type='user'><mac address='52:54:00:00:00:2d'/></interface>
    </devices>
  </domain>
  <domain type='test'>
    <name>no-nics</name>
    <memory>65536</memory>
    <os><type>hvm</type></os>
  </domain>
</node>
)";

// A test-driver node of its own, named to virsh by its URI, while virsh's default (through our
// environment, which it inherits) points at the driver's stock node, which has none of its domains:
// a virsh that went by its default would not find them.
class TestDriverNode {
public:
    TestDriverNode() : default_uri_("LIBVIRT_DEFAULT_URI", "test:///default") {
        test::write_file(dir_ / "node.xml", kNode);
    }
    std::string uri() const { return "test://" + (dir_ / "node.xml"); }

private:
    TempDir dir_;
    test::ScopedEnv default_uri_;
};

TEST(RealVirsh, ListsTheMacsOfTheDomainsInterfaces) {
    TestDriverNode node;
    const std::string strange = "x; touch /tmp/vmr-pwned-$$ $(id)";
    struct Case {
        std::string vm_name;
        Macs macs;
        std::string printed;
    };
    const Case cases[] = {
        {"two-nics", {"52:54:00:ab:cd:ef", "52:54:00:12:34:56"}, ""},
        {"no-nics", {}, ""},
        // A name that reads like one of the command's options is still the domain's name.
        {"--inactive", {"52:54:00:00:00:2d"}, ""},
        // virsh ends its error with one line feed (the empty line it prints after it goes to its
        // standard output, which is not shown): one empty line after ours.
        {"ghost", {}, "Error executing command: error: failed to get domain 'ghost'\n\n"},
        {strange, {}, "Error executing command: error: failed to get domain '" + strange + "'\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vm_name);
        ConsoleCapture capture;
        EXPECT_EQ(get_vm_mac_addresses(c.vm_name, node.uri(), kPlenty, capture.console), c.macs);
        EXPECT_EQ(capture.stdout_text(), c.printed);
    }
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        EXPECT_EQ(entry.path().filename().string().rfind("vmr-pwned", 0), std::string::npos) << entry.path();
}

// In a network namespace nobody else sees, the guest's MAC goes into the neighbour table for real.
TEST(RealArp, FindsTheGuestInThePrivateNeighbourTable) {
    if (test::run_in_private_network() == test::NetworkSide::host) return;

    // A fresh namespace has an empty table: arp prints nothing and nothing is found.
    {
        ConsoleCapture capture;
        EXPECT_EQ(check_mac_in_arp({"52:54:00:12:34:56"}, kPlenty, capture.console), std::nullopt);
        EXPECT_EQ(capture.stdout_text(), "");
    }

    test::add_test_bridge();
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             // Learned entries (arp shows them as C), as the guest's traffic leaves them, and an
             // administrator's permanent one (CM), which is no sign of any guest's life.
             {"ip", "neigh", "replace", "198.51.100.23", "lladdr", "52:54:00:12:34:56", "dev", "br0", "nud", "stale"},
             {"ip", "neigh", "replace", "198.51.100.24", "lladdr", "52:54:00:ab:cd:ef", "dev", "br0", "nud", "stale"},
             {"ip", "neigh", "replace", "198.51.100.25", "lladdr", "52:54:00:00:00:4d", "dev", "br0", "nud", "permanent"},
         })
        test::run_checked(step);

    {
        ConsoleCapture capture;
        EXPECT_EQ(check_mac_in_arp({"52:54:00:00:00:99", "52:54:00:12:34:56"}, kPlenty, capture.console), "52:54:00:12:34:56");
        EXPECT_EQ(check_mac_in_arp({"52:54:00:AB:CD:EF", "52:54:00:12:34:56"}, kPlenty, capture.console), "52:54:00:AB:CD:EF");
        EXPECT_EQ(check_mac_in_arp({"52:54:00:00:00:99"}, kPlenty, capture.console), std::nullopt);
        EXPECT_EQ(check_mac_in_arp({"52:54:00:00:00:4d"}, kPlenty, capture.console), std::nullopt);
        EXPECT_EQ(capture.stdout_text(), "");
    }

    // The whole check as step 9 runs it: the domain's MACs from virsh, then the looks with arp.
    TestDriverNode node;
    ConsoleCapture capture;
    test::FakeClock clock;
    const auto macs = get_vm_mac_addresses("two-nics", node.uri(), kPlenty, capture.console);
    EXPECT_EQ(repeated_check_until_one_online(macs, 5, 10, kPlenty, capture.console, clock), "52:54:00:ab:cd:ef");
    EXPECT_EQ(capture.stdout_text(), "\n第 1 次检查：\nMAC 地址 52:54:00:ab:cd:ef 在 ARP 表中，网络通畅，立即退出！\n");
    EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
}  // namespace vmr
