// Forgetting what the host's neighbour table learned about a guest before it starts again: the
// description and the listing read as pure functions, then `ip` on a table of a private network
// namespace, with the domain on libvirt's test driver.
#include <algorithm>

#include <gtest/gtest.h>

#include "host/guest_neighbours.hpp"
#include "peers/libvirt_test_node.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/private_network.hpp"
#include "support/result_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

// More than a real or scripted program takes on a loaded machine: only a hang reaches it.
constexpr std::chrono::seconds kPlenty{120};

using Macs = std::vector<std::string>;

// The MAC is inserted with its letter case unchanged, so a test can give the description upper
// case while the neighbour table shows lower case.
std::string nic(const std::string& mac) { return "<interface type='user'><mac address='" + mac + "'/></interface>"; }

TEST(FindInterfaceMacs, TakesTheMacOfEachInterfaceOfTheDomain) {
    struct Case {
        const char* name;
        std::string description;
        Macs macs;
    };
    // The addresses are expected in the letter case of the description: this step does not
    // normalise them, and matching them against a table is left to a later one. No interface, or
    // one without a mac, gives an empty list and not an error.
    const Case cases[] = {
        {"two interfaces", "<domain><devices>" + nic("52:54:00:AB:CD:EF") + nic("52:54:00:12:34:56") + "</devices></domain>",
         {"52:54:00:AB:CD:EF", "52:54:00:12:34:56"}},
        {"none", "<domain><devices><disk/></devices></domain>", {}},
        {"an interface without a mac", "<domain><devices><interface type='user'/></devices></domain>", {}},
        // Only the domain's own devices: a copy inside metadata is no interface of it.
        {"elsewhere", "<domain><metadata><devices>" + nic("52:54:00:00:00:01") + "</devices></metadata></domain>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto macs = find_interface_macs(c.description);
        // Stops the test on a failure, because the next check dereferences the result.
        ASSERT_TRUE(macs) << macs.error().message;
        EXPECT_EQ(*macs, c.macs);
    }
    // A description cut off before its closing tags is a failure. An empty list here would read as
    // a guest without interfaces, whose neighbours need no forgetting.
    EXPECT_FALSE(find_interface_macs("<domain><devices>"));
}

TEST(LearnedEntriesOf, KeepsOnlyLearnedEntriesOfTheGuestsMacs) {
    const Macs macs = {"52:54:00:AB:CD:EF", "52:54:00:12:34:56"};
    // Rows .23, .24 and .29 qualify. The first matches although its letter case differs from the
    // guest's. The others drop out one by one: .25 and .26 for their state, .27 for a foreign MAC,
    // .28 for having no MAC, .30 for having no interface and .31 for a MAC one digit short, so a
    // prefix is no match. The bare 7 is skipped without spoiling the listing.
    const std::string listing = R"([
        {"dst":"198.51.100.23","dev":"br0","lladdr":"52:54:00:ab:cd:ef","state":["STALE"]},
        {"dst":"198.51.100.24","dev":"br0","lladdr":"52:54:00:12:34:56","state":["REACHABLE"]},
        {"dst":"198.51.100.25","dev":"br0","lladdr":"52:54:00:12:34:56","state":["PERMANENT"]},
        {"dst":"198.51.100.26","dev":"br0","lladdr":"52:54:00:12:34:56","state":["NOARP"]},
        {"dst":"198.51.100.27","dev":"br0","lladdr":"52:54:00:99:99:99","state":["STALE"]},
        {"dst":"198.51.100.28","dev":"br0","state":["INCOMPLETE"]},
        {"dst":"198.51.100.29","dev":"br0","lladdr":"52:54:00:12:34:56","state":["DELAY"],"router":null},
        {"dst":"198.51.100.30","lladdr":"52:54:00:12:34:56","state":["STALE"]},
        {"dst":"198.51.100.31","dev":"br0","lladdr":"52:54:00:12:34:5","state":["STALE"]},
        7
    ])";
    const auto learned = learned_entries_of(listing, macs);
    ASSERT_TRUE(learned) << learned.error().message;
    // Entries keep the listing's order and its spelling of the MAC: .23 comes back in lower case
    // although the guest's list has it in upper case.
    EXPECT_EQ(*learned, (std::vector<NeighbourEntry>{{"198.51.100.23", "br0", "52:54:00:ab:cd:ef"},
                                                     {"198.51.100.24", "br0", "52:54:00:12:34:56"},
                                                     {"198.51.100.29", "br0", "52:54:00:12:34:56"}}));
    // Interface names are bytes: neither JSON nor UTF-8 may hide the entries on them, or the others.
    const std::string strange_names = "[{\"dst\":\"198.51.100.40\",\"dev\":\"br\xff\",\"lladdr\":\"52:54:00:12:34:56\"},"
                                      "{\"dst\":\"198.51.100.41\",\"dev\":\"e\x1bx\",\"lladdr\":\"52:54:00:12:34:56\"},"
                                      "{\"dst\":\"198.51.100.42\",\"dev\":\"p\xf4\x8f\xbc\x81\xc3\",\"lladdr\":\"52:54:00:12:34:56\"},"
                                      "{\"dst\":\"198.51.100.43\",\"dev\":\"br0\",\"lladdr\":\"52:54:00:12:34:56\"}]";
    const auto strange = learned_entries_of(strange_names, macs);
    ASSERT_TRUE(strange) << strange.error().message;
    // The names must come back byte for byte, since a replaced or dropped byte would name another
    // interface. These rows also have no state, and that alone does not exclude an entry.
    EXPECT_EQ(*strange, (std::vector<NeighbourEntry>{{"198.51.100.40", "br\xff", "52:54:00:12:34:56"},
                                                     {"198.51.100.41", "e\x1bx", "52:54:00:12:34:56"},
                                                     {"198.51.100.42", "p\xf4\x8f\xbc\x81\xc3", "52:54:00:12:34:56"},
                                                     {"198.51.100.43", "br0", "52:54:00:12:34:56"}}));
    // An empty object is valid JSON but still refused, as only an array is a listing. The last
    // input shows that a control byte accepted inside a name is not accepted outside a string.
    for (const char* broken : {"", "{}", "[{\"dst\":", "not json", "[\x1b]"})
        EXPECT_EQ(test::failure_of(learned_entries_of(broken, macs)), "ip 的输出不是 JSON 数组") << broken;
}

// Both domains are shut off. The first has two MACs, one of them in upper case, so the whole path
// from description to table has to match without regard to case.
class GuestNeighbours : public ::testing::Test {
protected:
    // Declared before uri, whose initialiser needs the directory to write the node file.
    test::TempDir dir;
    std::string uri = test::write_test_node(
        dir / "node.xml", {{"guest", 5, nic("52:54:00:AB:CD:EF") + nic("52:54:00:12:34:56")}, {"no-nics", 5, ""}});
    test::ConsoleCapture capture;
};

TEST_F(GuestNeighbours, WhatCannotBeReadIsAFailure) {
    EXPECT_EQ(test::failure_of(forget_guest_neighbours("absent", uri, kPlenty, capture.console)), "无法找到虚拟机 absent");
    {
        // Nothing to look for: the table is not even read.
        test::ScopedEnv no_programs("PATH", dir / "empty");
        // With this PATH ip cannot be found, so success is possible only if a domain without
        // interfaces returns before the program is started.
        EXPECT_TRUE(forget_guest_neighbours("no-nics", uri, kPlenty, capture.console));
        // Same PATH, but this domain has MACs to look for: ip is needed, and its absence is
        // reported as a failure to read the table and not as an empty table.
        EXPECT_EQ(test::failure_of(forget_guest_neighbours("guest", uri, kPlenty, capture.console)),
                  "无法读取 ARP 表：ip: No such file or directory");
    }
    // The failures above travel in the returned error only; nothing is printed for them here.
    EXPECT_EQ(capture.stdout_text(), "");
}

TEST_F(GuestNeighbours, RemovesTheLearnedEntriesOfTheGuestOnlyFromARealTable) {
    // The host side returns at once, so the commands below change the table of the private
    // namespace and not that of the machine running the tests.
    if (test::run_in_private_network() == test::NetworkSide::host) return;
    test::add_test_bridge();
    // Takes only the last number of the address: "23" stands for 198.51.100.23. The replace
    // command creates the entry or overwrites it, so it does not matter whether the address is
    // already there.
    const auto add = [](const std::string& host, const std::string& mac, const std::string& state) {
        test::run_checked({"ip", "neigh", "replace", "198.51.100." + host, "lladdr", mac, "dev", "br0", "nud", state});
    };
    // The first two entries are learned ones of the guest and must go. The third has a MAC of the
    // guest but is permanent, the fourth is learned but belongs to another MAC; both must stay.
    add("23", "52:54:00:ab:cd:ef", "stale");
    add("24", "52:54:00:12:34:56", "reachable");
    add("25", "52:54:00:12:34:56", "permanent");
    add("26", "52:54:00:99:99:99", "stale");
    test::run_checked({"ip", "-6", "neigh", "replace", "2001:db8::23", "lladdr", "52:54:00:ab:cd:ef", "dev", "br0",
                       "nud", "stale"});

    ASSERT_TRUE(forget_guest_neighbours("guest", uri, kPlenty, capture.console));
    auto lines = capture.lines();
    // Sorted because the order in which entries are removed is not part of what is promised.
    std::ranges::sort(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "已从 ARP 表中删除旧条目：198.51.100.23（br0，MAC 地址 52:54:00:ab:cd:ef）",
                         "已从 ARP 表中删除旧条目：198.51.100.24（br0，MAC 地址 52:54:00:12:34:56）",
                     }));
    EXPECT_EQ(test::neighbour_table(),
              (std::vector<std::string>{"198.51.100.25 52:54:00:12:34:56 PERMANENT",
                                        "198.51.100.26 52:54:00:99:99:99 STALE"}));
    // What step 9 does not read stays as well.
    EXPECT_NE(test::run_checked({"ip", "-6", "neigh", "show", "dev", "br0"}).find("2001:db8::23"), std::string::npos);

    // Once forgotten, a second call finds nothing to do.
    test::ConsoleCapture again;
    // The permanent entry with the guest's MAC is still in the table, so this call does find that
    // MAC and still has to succeed without removing or announcing anything.
    EXPECT_TRUE(forget_guest_neighbours("guest", uri, kPlenty, again.console));
    EXPECT_EQ(again.stdout_text(), "");
}

// An interface's name may hold bytes that are neither JSON nor UTF-8: the entries on it and on
// every other interface go all the same.
TEST_F(GuestNeighbours, RemovesEntriesOnInterfacesWhateverTheirNames) {
    if (test::run_in_private_network() == test::NetworkSide::host) return;
    // One name is not valid UTF-8, one holds a control character and one is ordinary. All three
    // are in the same table, so a name that broke the reading would also leave the entry on br0
    // behind.
    const std::vector<std::string> bridges = {"br\xff", "e\x1bx", "br0"};
    for (size_t i = 0; i < bridges.size(); ++i) {
        test::add_test_bridge(bridges[i]);
        test::run_checked({"ip", "neigh", "replace", "198.51.100." + std::to_string(30 + i), "lladdr",
                           "52:54:00:12:34:56", "dev", bridges[i], "nud", "stale"});
    }
    ASSERT_TRUE(forget_guest_neighbours("guest", uri, kPlenty, capture.console));
    // Only the number of lines is checked, one for each removed entry; how an odd name is printed
    // is left open.
    EXPECT_EQ(capture.lines().size(), bridges.size());
    // Lists the IPv4 entries of the whole namespace without naming an interface, so an entry left
    // on any of the bridges would show.
    EXPECT_EQ(test::run_checked({"ip", "-4", "neigh", "show"}), "");
}

}  // namespace
}  // namespace vmr
