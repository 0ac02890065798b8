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

// A budget of 2 refusals a second with 4 saved, the last 2 kept for addresses that logged in
// lately: each step takes one at a time (in ms from the start) for an address that never logged
// in ("n") or one that did ("L"), or gives one back ("+"); what each take got.
TEST(RefusedLoginBudget, GrowsBackAtItsRateAndKeepsAShareForAddressesThatLoggedIn) {
    struct Step {
        int at_ms;
        char who;  // 'n', 'L' or '+'
        bool taken = false;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the saved ones, then none", {{0, 'L', true}, {0, 'L', true}, {0, 'L', true}, {0, 'L', true}, {0, 'L', false},
                                       {400, 'L', false}}},
        {"one more every half second", {{0, 'L', true}, {0, 'L', true}, {0, 'L', true}, {0, 'L', true}, {500, 'L', true},
                                        {500, 'L', false}, {1000, 'L', true}}},
        {"never more than saved", {{0, 'L', true}, {10000, 'L', true}, {10000, 'L', true}, {10000, 'L', true},
                                   {10000, 'L', true}, {10000, 'L', false}}},
        {"a right password gives its share back", {{0, 'L', true}, {0, 'L', true}, {0, 'L', true}, {0, 'L', true},
                                                   {0, '+'}, {0, 'L', true}, {0, 'L', false}}},
        {"addresses without a login stop short of the kept share",
         {{0, 'n', true}, {0, 'n', true}, {0, 'n', false}, {0, 'L', true}, {0, 'L', true}, {0, 'L', false}}},
        {"the kept share grows back first",
         {{0, 'n', true}, {0, 'n', true}, {0, 'L', true}, {0, 'L', true}, {500, 'n', false}, {500, 'L', true},
          {1000, 'n', false}, {2000, 'n', true}}},
        {"those that logged in spend it all, then the others wait",
         {{0, 'L', true}, {0, 'L', true}, {0, 'L', true}, {0, 'L', true}, {1000, 'n', false}, {1500, 'n', true}}},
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
            EXPECT_EQ(budget.take(start + std::chrono::milliseconds(step.at_ms), step.who == 'L'), step.taken)
                << c.what << ", step " << i;
        }
    }
}

// Overall, the budget refuses no more than its rate and burst, however the crowd mixes addresses
// that logged in and others: a second of asks every millisecond, alternating.
TEST(RefusedLoginBudget, KeepsItsOverallBoundWhoeverAsks) {
    RefusedLoginBudget budget(limits::kRefusedLoginsPerSecond, limits::kRefusedLoginsSaved, limits::kRefusedLoginsKeptForLoggedIn);
    const auto start = test::kFixedInstant;
    int taken = 0;
    for (int ms = 0; ms < 1000; ++ms) taken += budget.take(start + std::chrono::milliseconds(ms), ms % 2 == 0);
    EXPECT_LE(taken, limits::kRefusedLoginsSaved + limits::kRefusedLoginsPerSecond);
    EXPECT_GE(taken, limits::kRefusedLoginsSaved + limits::kRefusedLoginsPerSecond - 1);
}

}  // namespace
}  // namespace vmr
