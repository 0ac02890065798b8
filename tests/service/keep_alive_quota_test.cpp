// How long a connection may be kept alive, at fixed instants.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "service/http/keep_alive_quota.hpp"
#include "support/fake_clock.hpp"

namespace vmr {
namespace {

using namespace vmr::service;

// A connection kept alive for 3 requests or 60 s: the requests answered, at seconds from its
// opening, and whether it may wait for another after each.
TEST(KeepAliveQuota, EndsAConnectionByCountOrByAge) {
    struct Case {
        const char* what;
        std::vector<int> answered_at;
        std::vector<bool> another;
    };
    const Case cases[] = {
        {"by count", {0, 1, 2}, {true, true, false}},
        {"by age", {0, 59, 60}, {true, true, false}},
        {"the first answer after its time", {61}, {false}},
    };
    for (const auto& c : cases) {
        const auto opened = test::kFixedInstant;
        KeepAliveQuota quota(3, std::chrono::seconds(60), opened);
        std::vector<bool> another;
        for (int at : c.answered_at) another.push_back(quota.answered(opened + std::chrono::seconds(at)));
        EXPECT_EQ(another, c.another) << c.what;
    }
}

}  // namespace
}  // namespace vmr
