// The addresses that logged in lately, and the file that carries them over a restart.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "service/admission/recent_logins.hpp"
#include "service/http/http_limits.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

using namespace vmr::service;

// Addresses that logged in, their logins carried over a restart by the file: each case logs some
// in (at hours after a fixed steady instant and a fixed date, both handed in), then loads the file
// again as a restart would, with a steady instant of another boot and a date `restart_hour` hours
// on, and asks whose login is recent then. Nothing is read off a clock and nothing waits.
TEST(RecentLogins, OutliveARestartWithinTheirAgeAndCount) {
    using std::chrono::hours;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> logins;  // address, hour
        int restart_hour;
        std::vector<std::string> recent_after;
    };
    const Case cases[] = {
        {"recent again after a restart", {{"10.0.0.1", 0}, {"fd00::1", 0}}, 1, {"10.0.0.1", "fd00::1"}},
        {"too old by the date at the restart", {{"10.0.0.1", 0}, {"10.0.0.2", 20}}, 25, {"10.0.0.2"}},
        {"a later login saved again", {{"10.0.0.1", 0}, {"10.0.0.1", 2}}, 25, {"10.0.0.1"}},
        {"the longest unseen goes when full", {{"10.0.0.1", 0}, {"10.0.0.2", 1}, {"10.0.0.3", 2}, {"10.0.0.4", 3}},
         4, {"10.0.0.2", "10.0.0.3", "10.0.0.4"}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string file = dir / "trusted-hosts.json";
        const auto steady = test::kFixedInstant;
        const RecentLogins::WallClock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
        {
            RecentLogins hosts(file, 3, limits::kRecentLoginKept);
            ASSERT_TRUE(hosts.load(steady, wall)) << c.what;
            for (const auto& [address, hour] : c.logins) hosts.logged_in(address, steady + hours(hour), wall + hours(hour));
        }
        RecentLogins restarted(file, 3, limits::kRecentLoginKept);
        const auto later = steady + hours(1000);  // another boot's steady clock
        ASSERT_TRUE(restarted.load(later, wall + hours(c.restart_hour))) << c.what;
        std::vector<std::string> recent;
        for (const std::string address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "fd00::1"})
            if (restarted.contains(address, later)) recent.push_back(address);
        EXPECT_EQ(recent, c.recent_after) << c.what << "\n" << test::read_file(file);
        EXPECT_FALSE(restarted.contains("10.0.0.1", later + limits::kRecentLoginKept)) << c.what;
    }
}

// A file of recent logins that cannot be used: what it costs, and whether the service may start.
TEST(RecentLogins, AFileThatCannotBeUsed) {
    test::TempDir dir;
    const std::string file = dir / "trusted-hosts.json";
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool fatal;
    };
    const Case cases[] = {
        {"no JSON", [&] { test::write_file(file, "{\"hosts\": ["); }, false},
        {"no address", [&] { test::write_file(file, R"({"hosts": [{"address": "host", "last_login": 1}]})"); }, false},
        {"a time out of range",
         [&] { test::write_file(file, R"({"hosts": [{"address": "10.0.0.1", "last_login": -5}]})"); }, false},
        {"a directory", [&] { std::filesystem::create_directory(file); }, true},
        {"a FIFO", [&] { ::mkfifo(file.c_str(), 0600); }, true},
        {"a symbolic link", [&] { std::filesystem::create_symlink("/etc/passwd", file); }, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(file);
        c.plant();
        RecentLogins hosts(file, 8, limits::kRecentLoginKept);
        const auto loaded = hosts.load(RecentLogins::Clock::time_point{}, std::chrono::sys_days{std::chrono::year{2026} / 12 / 15});
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error().fatal, c.fatal) << c.what << ": " << loaded.error().message;
        EXPECT_EQ(hosts.size(), 0u) << c.what;
    }
}

// Login times as the file holds them, numbers at the edges of what the wall clock's type can hold
// (its nanoseconds in 64 bits reach 9223372036 s): within, a time is taken up (one in the future
// as a login now); beyond, the file is not usable, rather than the time overflowing the type.
TEST(RecentLogins, SavedTimesAtTheEdgesOfTheClock) {
    struct Case {
        std::string seconds;
        bool usable;
        std::size_t hosts;
    };
    const Case cases[] = {
        {"-1", false, 0},          {"0", true, 0},           {"1797289200", true, 1},  {"9223372036", true, 1},
        {"9223372037", false, 0},  {"12000000000", false, 0}, {"17179869184", false, 0}, {"17179869185", false, 0},
        {"9223372036854775807", false, 0},
    };
    test::TempDir dir;
    const std::string file = dir / "trusted-hosts.json";
    const RecentLogins::WallClock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
    for (const auto& c : cases) {
        test::write_file(file, R"({"hosts": [{"address": "10.0.0.1", "last_login": )" + c.seconds + "}]}");
        RecentLogins hosts(file, 8, limits::kRecentLoginKept);
        const auto loaded = hosts.load(test::kFixedInstant, wall);
        EXPECT_EQ(bool(loaded), c.usable) << c.seconds;
        EXPECT_EQ(hosts.size(), c.hosts) << c.seconds;
        EXPECT_EQ(hosts.contains("10.0.0.1", test::kFixedInstant), c.hosts == 1) << c.seconds;
    }
}

}  // namespace
}  // namespace vmr
