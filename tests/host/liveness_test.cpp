// The liveness check: the interface table and the ARP search as pure functions, then the three
// operations against small scripted stand-ins for virsh and arp found first on PATH.
#include <filesystem>

#include <gtest/gtest.h>

#include "host/liveness.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

// More than a real or scripted program takes on a loaded machine: only a hang reaches it.
constexpr std::chrono::seconds kPlenty{120};

using test::ConsoleCapture;
using test::FakeClock;
using test::TempDir;
using test::write_script;
using Macs = std::vector<std::string>;

// The stand-ins ignore it; it is only handed through.
const std::string kUri = "test:///default";

const std::string kHeading = " Interface   Type      Source    Model    MAC\n"
                             "-------------------------------------------------------------\n";

// The parser goes by position alone: it trims the whole output, drops two lines, splits each
// remaining line on blanks and takes the fifth field if there is one. Nothing checks that the
// field looks like an address, so callers may get any word.
TEST(ParseDomiflist, TakesTheFifthFieldOfEachRowAfterTheHeading) {
    struct Case {
        const char* name;
        std::string table;
        Macs macs;
    };
    // In the shifted row the fields are vnet0, bridge, my, bridge, virtio, so the fifth is the
    // model and the address, now sixth, is lost. A row of four fields is skipped without ending
    // the parse: the row of dashes after it still yields its address.
    const Case cases[] = {
        {"two interfaces",
         kHeading + " vnet0   network   default   virtio   52:54:00:aa:00:01\n"
                    " vnet1   user      -         -        52:54:00:AA:00:02\n\n",
         {"52:54:00:aa:00:01", "52:54:00:AA:00:02"}},
        {"heading only", kHeading + "\n", {}},
        {"empty output", "", {}},
        {"blanks only", " \n\t\n", {}},
        // The trimming removes them, so they are not among the two lines dropped.
        {"blank lines before the heading", "\n\n  \n" + kHeading + " vnet0 bridge br0 e1000 52:54:00:aa:00:01\n",
         {"52:54:00:aa:00:01"}},
        {"a value holding a blank shifts the columns",
         kHeading + " vnet0   bridge   my bridge   virtio   52:54:00:aa:00:01\n", {"virtio"}},
        {"rows with fewer fields add nothing",
         kHeading + " vnet0 network default virtio\n - - - - 52:54:00:aa:00:03\n\n \n", {"52:54:00:aa:00:03"}},
        {"repeated addresses stay, any text is taken", kHeading + " a b c d X\n a b c d X\n a b c d -\n",
         {"X", "X", "-"}},
        {"tabs and carriage returns are blanks", kHeading + "a\tb\tc\td\t52:54:00:aa:00:01\r\n",
         {"52:54:00:aa:00:01"}},
        {"bytes that are not text are kept", kHeading + " v\xff n - - 52:54:00:\xc3\x28:00:01 \n",
         {"52:54:00:\xc3\x28:00:01"}},
        {"a single line is only a heading", " a b c d 52:54:00:aa:00:01", {}},
        {"the first two lines go whatever they hold", "a b c d 1\na b c d 2\na b c d 3\n", {"3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_domiflist(c.table), c.macs);
    }
}

// The list, not the output, sets the priority, and the result is the list's own spelling of the
// address, even where the output writes it in the other case.
TEST(FindFirstListed, SearchesTheWholeOutputInListOrder) {
    // Flag M marks a permanent entry. The address ending in 50 has only such a row, while 4d has
    // one on br0 and then a learned one on br1, so a search that gave up at the first hit would
    // miss the second.
    const std::string arp =
        "Address                  HWtype  HWaddress           Flags Mask            Iface\n"
        "198.51.100.23            ether   52:54:00:12:34:56   C                     br0\n"
        "198.51.100.24            ether   52:54:00:AB:CD:EF   C                     br0\n"
        "198.51.100.25            ether   52:54:00:00:00:4d   CM                    br0\n"
        "198.51.100.26            ether   52:54:00:00:00:50   CMP   255.255.255.255 br0\n"
        "198.51.100.27            ether   52:54:00:00:00:4d   C                     br1\n";
    struct Case {
        const char* name;
        Macs list;
        std::string output;
        std::optional<std::string> found;
    };
    // With AB:CD:EF listed before 12:34:56 the former wins, though its row comes later in the
    // table. CM must be found although it stands only in permanent rows, so those rows cannot
    // simply be dropped before the search. br0198 would match only if the end of one row were
    // joined to the start of the next. In the last case the bytes 89 and a9 differ by 0x20, as
    // ASCII cases do, yet must not be folded.
    const Case cases[] = {
        {"empty list", {}, arp, std::nullopt},
        {"empty output", {"52:54:00:12:34:56"}, "", std::nullopt},
        {"absent", {"52:54:00:00:00:99"}, arp, std::nullopt},
        {"found as the list writes it", {"52:54:00:00:00:99", "52:54:00:12:34:56"}, arp, "52:54:00:12:34:56"},
        {"a near miss is passed over", {"52:54:00:12:34:5A", "52:54:00:12:34:56"}, arp, "52:54:00:12:34:56"},
        {"list upper, output lower", {"52:54:00:AA:BB:CC"}, "x 52:54:00:aa:bb:cc y", "52:54:00:AA:BB:CC"},
        {"list lower, output upper", {"52:54:00:ab:cd:ef"}, arp, "52:54:00:ab:cd:ef"},
        {"two hits: the earlier in the list wins", {"52:54:00:AB:CD:EF", "52:54:00:12:34:56"}, arp, "52:54:00:AB:CD:EF"},
        {"an element shorter than an address", {"-"}, "a-b", "-"},
        {"anywhere, also inside a longer text", {"CM"}, arp, "CM"},
        // An administrator's entry stays whether the guest lives or not.
        {"not on a permanent entry", {"52:54:00:00:00:50", "52:54:00:12:34:56"}, arp, "52:54:00:12:34:56"},
        {"on a learned entry beside a permanent one", {"52:54:00:00:00:4D"}, arp, "52:54:00:00:00:4D"},
        {"only permanent", {"52:54:00:00:00:50"}, "x 52:54:00:00:00:50 M y\n", std::nullopt},
        {"not across a line break", {"br0198"}, arp, std::nullopt},
        {"bytes compared as they are", {"\xc3\x89"}, "x\xc3\x89y", "\xc3\x89"},
        {"only ASCII letters fold", {"\xc3\x89"}, "x\xc3\xa9y", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_first_listed(c.list, c.output), c.found);
    }
}

// A directory of stand-in programs put first on PATH; the real tools stay reachable behind it.
class FakePrograms : public ::testing::Test {
protected:
    // bin_ must be declared before path_: members are built in declaration order, and this
    // initialiser reads the directory's path.
    FakePrograms() : path_("PATH", bin_.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin") {}

    void fake(const std::string& name, const std::string& body, bool executable = true) {
        write_script(bin_ / name, body, executable);
    }
    // A path in the scratch directory, for files the stand-ins write.
    std::string scratch(const std::string& name) const { return scratch_ / name; }
    int calls_of_arp() const {
        if (!std::filesystem::exists(scratch("arp-calls"))) return 0;
        return static_cast<int>(test::read_file(scratch("arp-calls")).size());
    }
    // An arp that counts its runs and lists `mac` from its `from`-th run on.
    void arp_listing(const std::string& mac, int from) {
        // The run is counted before the comparison, so the first run sees n = 1. With from = 3,
        // runs one and two print the heading alone and run three adds the row, whose flag C keeps
        // it from being taken for a permanent entry.
        fake("arp", "printf x >> '" + scratch("arp-calls") + "'\n" +
                        "n=$(wc -c < '" + scratch("arp-calls") + "')\n"
                        "printf 'Address HWtype HWaddress Flags Mask Iface\\n'\n"
                        "if [ \"$n\" -ge " + std::to_string(from) + " ]; then\n"
                        "  printf '198.51.100.23 ether " + mac + " C br0\\n'\n"
                        "fi");
    }

    TempDir bin_;
    TempDir scratch_;
    test::ScopedEnv path_;
    ConsoleCapture capture_;
};

// The table counts only when virsh exits with status 0. Otherwise its standard output is ignored,
// the list is empty, and one message carrying its standard error is printed.
TEST_F(FakePrograms, MacListingFromVirsh) {
    struct Case {
        const char* name;
        std::string virsh;  // the stand-in's script; absent means no virsh on the path at all
        Macs macs;
        std::string printed;
    };
    // In "failure" the text already ends in two line feeds and the message adds one, hence three.
    // An empty list alone does not tell a domain without interfaces from a failed call; only the
    // printed text does.
    const Case cases[] = {
        {"a table", "printf ' Interface Type Source Model MAC\\n----\\n vnet0 user - - 52:54:00:AA:00:01\\n\\n'",
         {"52:54:00:AA:00:01"}, ""},
        {"no interfaces", "printf ' Interface Type Source Model MAC\\n----\\n\\n'", {}, ""},
        {"nothing at all", "exit 0", {}, ""},
        // The whole of standard error, untrimmed: its two line feeds leave two empty lines.
        {"failure", "printf 'error: failed to get domain\\n\\n' >&2; exit 1", {},
         "Error executing command: error: failed to get domain\n\n\n"},
        {"failure with a table on stdout", "printf 'h\\nr\\n a b c d 52:54:00:aa:00:01\\n'; printf 'bad' >&2; exit 2", {},
         "Error executing command: bad\n"},
        {"failure without a word", "exit 1", {}, "Error executing command: \n"},
        {"ended by a signal", "printf 'dying\\n' >&2; kill -KILL $$", {}, "Error executing command: dying\n\n"},
        {"error text that is not valid text", "printf 'bad \\377\\n' >&2; exit 1", {}, "Error executing command: bad \xff\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture capture;
        fake("virsh", c.virsh);
        EXPECT_EQ(get_vm_mac_addresses("vps_1", kUri, kPlenty, capture.console), c.macs);
        EXPECT_EQ(capture.stdout_text(), c.printed);
        EXPECT_EQ(capture.stderr_text(), "");
    }
}

TEST_F(FakePrograms, VirshThatCannotStartGivesTheReason) {
    // Without the system directories a virsh installed on the machine cannot be picked up. The
    // first call finds no file at all, the second finds one without the execute bit, and each
    // reason must appear in its message.
    test::ScopedEnv only_fakes("PATH", bin_.path().string());
    EXPECT_EQ(get_vm_mac_addresses("vps_1", kUri, kPlenty, capture_.console), Macs{});
    fake("virsh", "printf ' a b c d 52:54:00:aa:00:01\\n'", /*executable=*/false);
    EXPECT_EQ(get_vm_mac_addresses("vps_1", kUri, kPlenty, capture_.console), Macs{});
    EXPECT_EQ(capture_.stdout_text(),
              "Error executing command: virsh: No such file or directory\n"
              "Error executing command: virsh: Permission denied\n");
}

// The URI and the name each reach virsh as one argument, whatever they hold, the URI first as the
// connection option (virsh reads options only before the command), the name as the value of one.
TEST_F(FakePrograms, UriAndVmNameReachVirshAsOneArgumentEachAndRunNothing) {
    // Each shell construct would create a file of its own if a shell read the text: the semicolon
    // pwned, $( ) pwned2, backquotes pwned3, the pipe pwned4, && pwned5, and the URI pwned6. The
    // suffix printed on failure thus names the construct that ran.
    const std::string pwned = scratch("pwned");
    const std::string name = "x; touch " + pwned + " $(touch " + pwned + "2) `touch " + pwned + "3` | touch " + pwned +
                             "4 && touch '" + pwned + "5' \"*\" \n<>&";
    const std::string uri = "qemu+ssh://h/system?x=$(touch " + pwned + "6) y";
    fake("virsh", "printf '%s\\n' \"$#\" \"$@\" > '" + scratch("argv") + "'");
    EXPECT_EQ(get_vm_mac_addresses(name, uri, kPlenty, capture_.console), Macs{});
    EXPECT_EQ(test::read_file(scratch("argv")), "5\n-c\n" + uri + "\ndomiflist\n--domain\n" + name + "\n");
    for (const char* suffix : {"", "2", "3", "4", "5", "6"})
        EXPECT_FALSE(std::filesystem::exists(pwned + suffix)) << suffix;
}

// Unlike virsh, arp has its output searched whatever its exit status, signal or error text; only a
// failure to start it is reported.
TEST_F(FakePrograms, ArpLookOnce) {
    struct Case {
        const char* name;
        std::string arp;
        Macs list;
        std::optional<std::string> found;
        std::string printed;
    };
    const Case cases[] = {
        {"found", "printf '? 52:54:00:12:34:56 x\\n'", {"52:54:00:00:00:01", "52:54:00:12:34:56"}, "52:54:00:12:34:56",
         ""},
        {"not found", "printf 'Address HWtype\\n'", {"52:54:00:00:00:01"}, std::nullopt, ""},
        {"failing arp is searched all the same", "printf '? 52:54:00:12:34:56\\n'; printf 'oops\\n' >&2; exit 255",
         {"52:54:00:12:34:56"}, "52:54:00:12:34:56", ""},
        {"killed arp too", "printf '? 52:54:00:12:34:56\\n'; kill -KILL $$", {"52:54:00:12:34:56"},
         "52:54:00:12:34:56", ""},
        {"exactly one argument, -n", "[ \"$#\" = 1 ] && [ \"$1\" = -n ] && printf 'ok'", {"ok"}, "ok", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture capture;
        fake("arp", c.arp);
        EXPECT_EQ(check_mac_in_arp(c.list, kPlenty, capture.console), c.found);
        EXPECT_EQ(capture.stdout_text(), c.printed);
    }

    test::ScopedEnv only_fakes("PATH", scratch_.path().string());
    ConsoleCapture capture;
    EXPECT_EQ(check_mac_in_arp({"52:54:00:12:34:56"}, kPlenty, capture.console), std::nullopt);
    EXPECT_EQ(capture.stdout_text(), "发生错误: arp: No such file or directory\n");
}

TEST_F(FakePrograms, RepeatedLooksUntilOneIsOnline) {
    const std::string mac = "52:54:00:12:34:56";
    const std::string found = "MAC 地址 52:54:00:12:34:56 在 ARP 表中，网络通畅，立即退出！\n";
    const std::string wait = "等待 10 秒后再试...\n";
    const std::string none = "所有尝试完成，没有找到在线的 MAC 地址\n";
    const auto heading = [](int n) { return "\n第 " + std::to_string(n) + " 次检查：\n"; };
    struct Case {
        const char* name;
        int online_from;  // arp's run from which the guest shows; 0 for never
        Macs list;
        int attempts;
        std::optional<std::string> result;
        std::string printed;
        // In seconds, one entry for each wait. Waits lie only between looks, so n looks without a
        // hit give n - 1 entries.
        std::vector<int> sleeps;
        int arp_runs;
    };
    // In "at the third look" two runs list nothing, each followed by a wait of 10, and the third
    // finds the address and ends the loop: sleeps {10, 10} and 3 runs. With 0 or -3 attempts arp
    // is not started, yet the closing line is still printed.
    const Case cases[] = {
        {"at once", 1, {mac}, 5, mac, heading(1) + found, {}, 1},
        {"at the third look", 3, {mac}, 5,
         mac, heading(1) + wait + heading(2) + wait + heading(3) + found, {10, 10}, 3},
        {"at the last look", 5, {mac}, 5,
         mac, heading(1) + wait + heading(2) + wait + heading(3) + wait + heading(4) + wait + heading(5) + found,
         {10, 10, 10, 10}, 5},
        {"never", 0, {mac}, 5, std::nullopt,
         heading(1) + wait + heading(2) + wait + heading(3) + wait + heading(4) + wait + heading(5) + none,
         {10, 10, 10, 10}, 5},
        {"empty list still runs arp each time", 1, {}, 3, std::nullopt,
         heading(1) + wait + heading(2) + wait + heading(3) + none, {10, 10}, 3},
        {"a single attempt has no wait", 0, {mac}, 1, std::nullopt, heading(1) + none, {}, 1},
        {"no attempts", 1, {mac}, 0, std::nullopt, none, {}, 0},
        {"fewer than none", 1, {mac}, -3, std::nullopt, none, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count must start afresh. The first case leaves one byte, and with it arp's next run
        // would see n = 2, so "at the third look" would already succeed at the second.
        std::filesystem::remove(scratch("arp-calls"));
        arp_listing(mac, c.online_from == 0 ? 1000 : c.online_from);
        ConsoleCapture capture;
        FakeClock clock;
        EXPECT_EQ(repeated_check_until_one_online(c.list, c.attempts, 10, kPlenty, capture.console, clock), c.result);
        EXPECT_EQ(capture.stdout_text(), c.printed);
        EXPECT_EQ(clock.sleeps, c.sleeps);
        EXPECT_EQ(calls_of_arp(), c.arp_runs);
    }
}

// A look that cannot start arp counts as one without a hit: the error is printed and the loop goes
// on to the next attempt.
TEST_F(FakePrograms, RepeatedLooksWithoutArp) {
    test::ScopedEnv only_fakes("PATH", scratch_.path().string());
    FakeClock clock;
    EXPECT_EQ(repeated_check_until_one_online({"52:54:00:12:34:56"}, 5, 10, kPlenty, capture_.console, clock), std::nullopt);
    std::string expected;
    for (int n = 1; n <= 5; ++n) {
        expected += "\n第 " + std::to_string(n) + " 次检查：\n发生错误: arp: No such file or directory\n";
        if (n < 5) expected += "等待 10 秒后再试...\n";
    }
    EXPECT_EQ(capture_.stdout_text(), expected + "所有尝试完成，没有找到在线的 MAC 地址\n");
    EXPECT_EQ(clock.sleeps, (std::vector<int>{10, 10, 10, 10}));
}

}  // namespace
}  // namespace vmr
