// The back-off of an address that keeps failing to log in, at fixed instants: how long its requests
// wait, when its failures are forgotten, and when a recent login makes it trusted.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "service/admission/login_backoff.hpp"
#include "service/admission/recent_logins.hpp"
#include "service/http/http_limits.hpp"
#include "support/fake_clock.hpp"

namespace vmr {
namespace {

using namespace vmr::service;

// Sums the results of failed(), which is true only for the failure that starts the back-off, so
// one long run of failures must leave bursts at 1.
TEST(LoginBackoff, GrowsPerPeerAndIsForgotten) {
    RecentLogins hosts("", 8, limits::kRecentLoginKept);
    LoginBackoff backoff(hosts);
    const auto now = test::kFixedInstant;
    int bursts = 0;
    // Stops one short of the free failures: with ten free, nine cost no delay and the tenth,
    // below, brings the first one.
    for (int i = 0; i < limits::kFreeLoginFailures - 1; ++i) bursts += backoff.failed("10.0.0.1", now);
    EXPECT_EQ(backoff.delay_for("10.0.0.1", now).count(), 0);
    bursts += backoff.failed("10.0.0.1", now);
    EXPECT_EQ(backoff.delay_for("10.0.0.1", now), limits::kFirstLoginDelay);
    // Twenty more failures must be enough to grow the delay to its cap; a much higher cap would
    // need more rounds here.
    for (int i = 0; i < 20; ++i) bursts += backoff.failed("10.0.0.1", now);
    EXPECT_EQ(backoff.delay_for("10.0.0.1", now), limits::kLongestLoginDelay);
    EXPECT_EQ(bursts, 1);
    EXPECT_EQ(backoff.delay_for("10.0.0.2", now).count(), 0) << "other peers are not slowed";
    EXPECT_EQ(backoff.delay_for("10.0.0.1", now + limits::kLoginFailuresForgottenAfter).count(), 0);
    // At exactly the forgetting age the old record no longer counts, so this failure is the first
    // of a new run: no delay and no second burst.
    bursts += backoff.failed("10.0.0.1", now + limits::kLoginFailuresForgottenAfter);
    EXPECT_EQ(backoff.delay_for("10.0.0.1", now + limits::kLoginFailuresForgottenAfter).count(), 0);
    EXPECT_EQ(bursts, 1);
}

// One address's story of failed and successful logins, then how long its next request waits and
// whether its passwords are still checked once the budget of refused logins is spent.
TEST(LoginBackoff, FailuresOutliveASuccessAndOnlyAClearRecordIsTrusted) {
    using std::chrono::hours;
    using std::chrono::seconds;
    struct Step {
        enum { fail, succeed } what;
        // Offset from the case's start, not from the step before; repeats of a step all fall on
        // the same instant.
        LoginBackoff::Clock::duration at;
        int times = 1;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        LoginBackoff::Clock::duration asked_at;
        std::chrono::milliseconds delay;
        bool trusted;
    };
    const auto forgotten = limits::kLoginFailuresForgottenAfter;
    // A success does not wipe failures: the guesser's address still waits the first delay after
    // logging in. The case with forgotten failures holds only while kRecentLoginKept is longer
    // than kLoginFailuresForgottenAfter, since the login must still count when the failures have
    // lapsed. A login aged exactly kRecentLoginKept is already too old.
    const Case cases[] = {
        {"a stranger", {}, {}, {}, false},
        {"logged in", {{Step::succeed, {}}}, seconds(1), {}, true},
        {"a guesser sharing a host's address",
         {{Step::fail, {}, limits::kFreeLoginFailures}, {Step::succeed, seconds(1)}}, seconds(1),
         limits::kFirstLoginDelay, false},
        {"a failure after the success", {{Step::succeed, {}}, {Step::fail, seconds(1)}}, seconds(1), {}, false},
        {"the failures forgotten, the success not",
         {{Step::succeed, {}}, {Step::fail, {}, limits::kFreeLoginFailures + 1}}, forgotten, {}, true},
        {"the success too long ago", {{Step::succeed, {}}}, limits::kRecentLoginKept, {}, false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, as they all use the same address and would otherwise inherit
        // its failures and logins.
        RecentLogins hosts("", 8, limits::kRecentLoginKept);
        LoginBackoff backoff(hosts);
        const auto start = test::kFixedInstant;
        for (const Step& step : c.steps)
            for (int i = 0; i < step.times; ++i) {
                if (step.what == Step::fail)
                    backoff.failed("10.0.0.1", start + step.at);
                else
                    backoff.succeeded("10.0.0.1", start + step.at);
            }
        EXPECT_EQ(backoff.delay_for("10.0.0.1", start + c.asked_at), c.delay) << c.what;
        EXPECT_EQ(backoff.trusted("10.0.0.1", start + c.asked_at), c.trusted) << c.what;
        // The expectation is picked by the case's text, so rewording either name must be repeated
        // here. The string_view makes == compare characters rather than pointers.
        EXPECT_EQ(backoff.has_failures("10.0.0.1", start + c.asked_at), c.what == std::string_view("a guesser sharing a host's address") ||
                                                                           c.what == std::string_view("a failure after the success"))
            << c.what;
        EXPECT_FALSE(backoff.trusted("10.0.0.2", start + c.asked_at)) << c.what << ": only that address";
    }
}

}  // namespace
}  // namespace vmr
