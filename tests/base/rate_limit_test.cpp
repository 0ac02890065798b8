#include "base/rate_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_clock.hpp"

namespace vmr {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A sender that has `offered` bytes ready each time it is asked, for `seconds` of the clock.
struct Transfer {
    std::uint64_t total = 0;
    std::uint64_t busiest_second = 0;  // the most taken in any one second from a take on
};

Transfer run(test::FakeClock& clock, std::uint64_t rate, size_t offered, double seconds) {
    RateLimit limit(clock, rate);
    const double began = clock.now();
    std::vector<std::pair<double, size_t>> takes;
    Transfer t;
    // Bounded, so that a limit that never waits fails rather than spins.
    while (clock.now() - began < seconds && takes.size() < 1'000'000) {
        const size_t n = limit.allow(offered);
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, offered);
        limit.took(n);
        takes.emplace_back(clock.now(), n);
        t.total += n;
    }
    for (size_t i = 0, j = 0; i < takes.size(); ++i) {
        std::uint64_t in_second = 0;
        for (j = i; j < takes.size() && takes[j].first < takes[i].first + 1.0; ++j) in_second += takes[j].second;
        t.busiest_second = std::max(t.busiest_second, in_second);
    }
    return t;
}

// Over ten seconds on the run's clock the average is the rate, and no second holds more than the
// rate and the bucket's thirty-second part of it, whether the sender offers more than a bucket at a
// time or less.
TEST(RateLimit, HoldsEverySecondToTheRate) {
    const struct {
        std::uint64_t rate;
        size_t offered;
    } cases[] = {{20 * kMiB, 1 << 20}, {400 * kMiB, 1 << 20}, {100 * 1024, 1 << 20}, {20 * kMiB, 16 * 1024}, {1000, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " B/s, offered " + std::to_string(c.offered));
        test::FakeClock clock;
        const Transfer t = run(clock, c.rate, c.offered, 10);
        const double rate = static_cast<double>(c.rate);
        EXPECT_NEAR(static_cast<double>(t.total) / 10, rate, rate * 0.04);
        EXPECT_LE(t.busiest_second, c.rate + c.rate / 32 + 1);
        EXPECT_TRUE(clock.sleeps.empty()) << "pauses with fractions, not whole seconds";
    }
}

// A sender that was silent for a minute gets no burst for it: the bucket holds a thirty-second part
// of a second's worth, and a clock set back gives nothing.
TEST(RateLimit, APauseOrAClockSetBackGivesNoBurst) {
    test::FakeClock clock;
    RateLimit limit(clock, 32 * kMiB);
    EXPECT_EQ(limit.bucket_size(), kMiB);
    for (const double jump : {60.0, -3600.0}) {
        SCOPED_TRACE(jump);
        clock.time += jump;
        std::uint64_t at_once = 0;
        const double before = clock.now();
        while (clock.now() == before) {
            const size_t n = limit.allow(kMiB);
            if (clock.now() != before) break;
            limit.took(n);
            at_once += n;
        }
        EXPECT_LE(at_once, kMiB);
    }
}

}  // namespace
}  // namespace vmr
