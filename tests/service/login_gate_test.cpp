// What the login gate decides for a request's credentials, and what it learns from each check, at
// fixed instants. It holds the service's own limits: ten free failures, a first back-off of one
// second, a budget of twenty refused logins with five kept for addresses that logged in lately.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "service/admission/login_gate.hpp"
#include "service/admission/recent_logins.hpp"
#include "service/http/http_limits.hpp"
#include "support/fake_clock.hpp"

namespace vmr {
namespace {

using service::LoginGate;

std::string text_of(const LoginGate::Decision& decision) {
    if (std::holds_alternative<LoginGate::Accepted>(decision)) return "accepted";
    if (const auto* denied = std::get_if<LoginGate::Denied>(&decision))
        return denied->backoff_begins ? "denied, back-off begins" : "denied";
    if (const auto* wait = std::get_if<LoginGate::Wait>(&decision))
        return "wait " + std::to_string(wait->delay.count()) + "ms";
    if (const auto* check = std::get_if<LoginGate::Check>(&decision))
        return check->took_budget ? "check, budget taken" : "check";
    return "refused " + std::to_string(std::get<LoginGate::Refused>(decision).reply.result_int());
}

// Each step is a request from an address with an Authorization header, decided at ms from the
// start, or the outcome of the check last decided; what the last of its `times` got.
TEST(LoginGate, DecidesEachRequestAndLearnsFromEachCheck) {
    struct Step {
        enum {
            ask,     // decide a request
            waited,  // decide a request that has waited out its back-off
            guess,   // decide a request that has waited, and a check it gets comes to a wrong password
            right,   // the check last decided came to the right password
            wrong,   // ... to a wrong one
            no_room, // ... found no room among the password checks
            trusted, // whether the address is trusted
        } what;
        std::string address;
        std::string authorization;
        std::string got;
        int times = 1;
        int at_ms = 0;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::string good = "Basic cmVpbWFnZTpyaWdodA==", bad = "Basic cmVpbWFnZTp3cm9uZw==";
    const Case cases[] = {
        {"a stranger's right password is checked once, then known",
         {{Step::ask, "10.0.0.1", good, "check, budget taken"},
          {Step::right, "10.0.0.1", good, "accepted"},
          {Step::ask, "10.0.0.1", good, "accepted"},
          {Step::trusted, "10.0.0.1", "", "trusted"},
          {Step::ask, "10.0.0.1", bad, "check"},
          {Step::wrong, "10.0.0.1", bad, "denied"},
          {Step::trusted, "10.0.0.1", "", "not trusted"},
          {Step::ask, "10.0.0.2", good, "accepted"}}},
        {"no credentials are failures; the tenth begins the back-off, which grows",
         {{Step::ask, "10.0.0.1", "", "denied", service::limits::kFreeLoginFailures - 1},
          {Step::ask, "10.0.0.1", "", "denied, back-off begins"},
          {Step::ask, "10.0.0.1", bad, "wait 1000ms"},
          {Step::waited, "10.0.0.1", "", "denied"},
          {Step::ask, "10.0.0.1", "", "wait 2000ms"},
          {Step::ask, "10.0.0.2", "", "denied"}}},
        {"verified credentials skip their address's back-off, a waited request is checked",
         {{Step::ask, "10.0.0.1", good, "check, budget taken"},
          {Step::right, "10.0.0.1", good, "accepted"},
          {Step::ask, "10.0.0.1", "", "denied, back-off begins", service::limits::kFreeLoginFailures},
          {Step::ask, "10.0.0.1", good, "accepted"},
          {Step::ask, "10.0.0.1", bad, "wait 1000ms"},
          {Step::waited, "10.0.0.1", bad, "check, budget taken"},
          {Step::wrong, "10.0.0.1", bad, "denied"}}},
        {"the budget spent by guessers; an address without failures but without a login gets none of the kept share, "
         "one that logged in does, the trusted are checked whatever the budget",
         {{Step::ask, "10.0.0.9", good, "check, budget taken"},
          {Step::right, "10.0.0.9", good, "accepted"},
          {Step::guess, "10.0.0.1", bad, "check, budget taken", 15},
          {Step::guess, "10.0.0.1", bad, "refused 429"},
          {Step::ask, "10.0.0.2", bad, "refused 429"},
          {Step::ask, "10.0.0.9", bad, "check"},
          {Step::wrong, "10.0.0.9", bad, "denied"},
          {Step::trusted, "10.0.0.9", "", "not trusted"},
          {Step::ask, "10.0.0.9", bad, "check, budget taken"},
          {Step::no_room, "10.0.0.9", bad, "refused 503"},
          {Step::ask, "10.0.0.9", bad, "check, budget taken", 5},
          {Step::ask, "10.0.0.9", bad, "refused 429"},
          {Step::ask, "10.0.0.2", bad, "refused 429"},
          {Step::guess, "10.0.0.1", bad, "check, budget taken", 1, 1000}}},
    };
    for (const auto& c : cases) {
        service::RecentLogins recent_logins("", 8, service::limits::kRecentLoginKept);
        LoginGate gate(recent_logins);
        const auto start = test::kFixedInstant;
        std::optional<LoginGate::Check> last_check;
        int i = 0;
        for (const Step& step : c.steps) {
            ++i;
            const auto now = start + std::chrono::milliseconds(step.at_ms);
            std::string got;
            for (int time = 0; time < step.times; ++time) {
                if (step.what == Step::trusted) {
                    got = gate.trusted(step.address, now) ? "trusted" : "not trusted";
                } else if (step.what == Step::ask || step.what == Step::waited || step.what == Step::guess) {
                    const auto decision = gate.decide(step.address, step.authorization, step.what != Step::ask, now);
                    got = text_of(decision);
                    last_check.reset();
                    if (const auto* check = std::get_if<LoginGate::Check>(&decision)) last_check = *check;
                    if (step.what == Step::guess && last_check)
                        gate.checked(step.address, step.authorization, *last_check, false, now);
                } else {
                    ASSERT_TRUE(last_check) << c.what << ", step " << i << ": no check decided";
                    got = step.what == Step::no_room
                              ? text_of(gate.unchecked(*last_check))
                              : text_of(gate.checked(step.address, step.authorization, *last_check,
                                                     step.what == Step::right, now));
                }
            }
            EXPECT_EQ(got, step.got) << c.what << ", step " << i;
        }
    }
}

}  // namespace
}  // namespace vmr
