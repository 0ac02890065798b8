// The deadline of the step a connection is in, driven by hand: a timer whose expiries the test
// delivers, so each ordering of an expiry and a step's end is made to happen rather than hoped for.
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/http/step_deadline.hpp"

namespace vmr {
namespace {

using error_code = boost::system::error_code;

// A timer whose expiries the test delivers. Like Asio's, an expiry already queued cannot be taken
// back by expires_after() or cancel(): the handler stays with the test, which decides when it runs.
struct HandDeliveredTimer {
    using duration = std::chrono::steady_clock::duration;
    std::vector<std::function<void(const error_code&)>>* queued;

    void expires_after(duration) {}
    template <class Handler>
    void async_wait(Handler handler) {
        queued->push_back(std::move(handler));
    }
    void cancel() {}
};

TEST(StepDeadline, OnlyTheExpiryOfTheCurrentStepActs) {
    struct Case {
        const char* what;
        std::function<void(service::BasicStepDeadline<HandDeliveredTimer>&, const std::shared_ptr<int>&,
                            std::vector<std::string>&)>
            after_first_expiry;  // what happens between the first expiry and its handler running
        std::vector<std::string> expired;  // the steps whose expiry acted, once every handler ran
    };
    const auto arm = [](auto& deadline, const std::shared_ptr<int>& owner, std::vector<std::string>& expired,
                        std::string step) {
        deadline.arm(std::chrono::seconds(5), owner, [&expired, step] { expired.push_back(step); });
    };
    const Case cases[] = {
        {"nothing: the step is cut", [](auto&, auto&, auto&) {}, {"header"}},
        {"the request moved on to its body",
         [&](auto& deadline, auto& owner, auto& expired) { arm(deadline, owner, expired, "body"); }, {"body"}},
        {"the request became whole", [](auto& deadline, auto&, auto&) { deadline.disarm(); }, {}},
        {"whole, then the next request of the connection",
         [&](auto& deadline, auto& owner, auto& expired) {
             deadline.disarm();
             arm(deadline, owner, expired, "next header");
         },
         {"next header"}},
    };
    for (const auto& c : cases) {
        std::vector<std::function<void(const error_code&)>> queued;
        service::BasicStepDeadline<HandDeliveredTimer> deadline(HandDeliveredTimer{&queued});
        auto owner = std::make_shared<int>(0);
        std::vector<std::string> expired;
        arm(deadline, owner, expired, "header");
        c.after_first_expiry(deadline, owner, expired);
        // Every armed wait comes back as expired, in the order it was armed: the worst case.
        for (std::size_t i = 0; i < queued.size(); ++i) queued[i](error_code());
        EXPECT_EQ(expired, c.expired) << c.what;
    }
}

TEST(StepDeadline, AnExpiryAfterItsOwnerWentDoesNothing) {
    std::vector<std::function<void(const error_code&)>> queued;
    service::BasicStepDeadline<HandDeliveredTimer> deadline(HandDeliveredTimer{&queued});
    auto owner = std::make_shared<int>(0);
    bool expired = false;
    deadline.arm(std::chrono::seconds(5), owner, [&] { expired = true; });
    owner.reset();
    queued.at(0)(error_code());
    EXPECT_FALSE(expired);
}

}  // namespace
}  // namespace vmr
