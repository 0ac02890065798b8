// The counting behind the service's once-per-burst log lines, at fixed instants.
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "service/log_burst.hpp"
#include "support/fake_clock.hpp"

namespace vmr {
namespace {

using service::LogBurst;

// Events of two kinds sharing one line, at seconds from the start: what each event got, a line
// with the counts of both kinds since the last one, or nothing.
TEST(LogBurst, OneLineABurstWithTheCountsOfEachKindSinceTheLast) {
    struct Event {
        int at_s;
        std::size_t kind;
        std::optional<LogBurst<2>::Counts> line;
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"the first event has its line at once", {{0, 1, LogBurst<2>::Counts{0, 1}}}},
        {"quiet for ten seconds, then the next line counts all since",
         {{0, 0, LogBurst<2>::Counts{1, 0}},
          {1, 0, std::nullopt},
          {5, 1, std::nullopt},
          {9, 0, std::nullopt},
          {10, 1, LogBurst<2>::Counts{2, 2}},
          {11, 0, std::nullopt}}},
        {"a line after a long silence counts only what came since the last",
         {{0, 0, LogBurst<2>::Counts{1, 0}}, {3, 1, std::nullopt}, {100, 1, LogBurst<2>::Counts{0, 2}}}},
    };
    for (const auto& c : cases) {
        LogBurst<2> burst;
        const auto start = test::kFixedInstant;
        int i = 0;
        for (const Event& event : c.events) {
            ++i;
            EXPECT_EQ(burst.count(event.kind, start + std::chrono::seconds(event.at_s)), event.line)
                << c.what << ", event " << i;
        }
    }
}

TEST(LogBurst, OneKindGivesItsCountAlone) {
    LogBurst<> burst;
    const auto start = test::kFixedInstant;
    EXPECT_EQ(burst.count(start), 1u);
    EXPECT_EQ(burst.count(start + std::chrono::seconds(1)), std::nullopt);
    EXPECT_EQ(burst.count(start + std::chrono::seconds(2)), std::nullopt);
    EXPECT_EQ(burst.count(start + std::chrono::seconds(12)), 3u);
}

}  // namespace
}  // namespace vmr
