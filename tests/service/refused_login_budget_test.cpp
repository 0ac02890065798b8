// The budget of refused logins across all peers, at fixed instants.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "service/admission/refused_login_budget.hpp"
#include "service/http/http_limits.hpp"
#include "support/fake_clock.hpp"

namespace vmr {
namespace {

using namespace vmr::service;

// A budget of 2 refusals a second with 4 saved, the last 2 kept for addresses without failures:
// each step takes one at a time (in ms from the start) for an address with failures ("F") or
// without ("c"), or gives one back ("+"); what each take got.
TEST(RefusedLoginBudget, GrowsBackAtItsRateAndKeepsAShareForCleanAddresses) {
    struct Step {
        int at_ms;
        char who;  // 'F', 'c' or '+'
        bool taken = false;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the saved ones, then none", {{0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {0, 'c', false},
                                       {400, 'c', false}}},
        {"one more every half second", {{0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {500, 'c', true},
                                        {500, 'c', false}, {1000, 'c', true}}},
        {"never more than saved", {{0, 'c', true}, {10000, 'c', true}, {10000, 'c', true}, {10000, 'c', true},
                                   {10000, 'c', true}, {10000, 'c', false}}},
        {"a right password gives its share back", {{0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {0, 'c', true},
                                                   {0, '+'}, {0, 'c', true}, {0, 'c', false}}},
        {"failing addresses stop short of the kept share",
         {{0, 'F', true}, {0, 'F', true}, {0, 'F', false}, {0, 'c', true}, {0, 'c', true}, {0, 'c', false}}},
        {"the kept share grows back first",
         {{0, 'F', true}, {0, 'F', true}, {0, 'c', true}, {0, 'c', true}, {500, 'F', false}, {500, 'c', true},
          {1000, 'F', false}, {2000, 'F', true}}},
        {"the clean spend it all, then the failing wait",
         {{0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {1000, 'F', false}, {1500, 'F', true}}},
    };
    for (const auto& c : cases) {
        RefusedLoginBudget budget(2, 4, 2);
        const auto start = test::kFixedInstant;
        int i = 0;
        for (const Step& step : c.steps) {
            ++i;
            if (step.who == '+') {
                budget.give_back();
                continue;
            }
            EXPECT_EQ(budget.take(start + std::chrono::milliseconds(step.at_ms), step.who == 'F'), step.taken)
                << c.what << ", step " << i;
        }
    }
}

// Overall, the budget refuses no more than its rate and burst, however the crowd mixes addresses
// with failures and without: a second of asks every millisecond, alternating.
TEST(RefusedLoginBudget, KeepsItsOverallBoundWhoeverAsks) {
    RefusedLoginBudget budget(limits::kRefusedLoginsPerSecond, limits::kRefusedLoginsSaved, limits::kRefusedLoginsKeptForClean);
    const auto start = test::kFixedInstant;
    int taken = 0;
    for (int ms = 0; ms < 1000; ++ms) taken += budget.take(start + std::chrono::milliseconds(ms), ms % 2 == 0);
    EXPECT_LE(taken, limits::kRefusedLoginsSaved + limits::kRefusedLoginsPerSecond);
    EXPECT_GE(taken, limits::kRefusedLoginsSaved + limits::kRefusedLoginsPerSecond - 1);
}

}  // namespace
}  // namespace vmr
