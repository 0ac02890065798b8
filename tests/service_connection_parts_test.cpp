// The pieces under each connection that decide when it may act: the deadline of the step it is
// in, and the password checks handed to threads of their own. Both are driven here by hand (a
// timer whose expiries the test delivers, checks that block until the test lets them go), so each
// ordering is made to happen rather than hoped for.
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/admission/password_checks.hpp"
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

// Records where it is destroyed: what a check holds must be let go on the thread that owns it.
struct Held {
    std::mutex& mutex;
    std::condition_variable& changed;
    std::vector<std::thread::id>& released_on;
    ~Held() {
        const std::lock_guard lock(mutex);
        released_on.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
};

TEST(PasswordChecks, StopDropsTheChecksNotStartedOnTheStoppingThread) {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false, let_go = false;
    std::vector<std::thread::id> released_on;
    service::PasswordChecks checks(
        [&](std::string_view authorization) {
            std::unique_lock lock(mutex);
            running = true;
            changed.notify_all();
            changed.wait(lock, [&] { return let_go; });
            return authorization == "right";
        },
        1, 8);
    std::vector<std::string> outcomes;  // from the pool thread, read once it is joined
    ASSERT_TRUE(checks.check("right", [&](bool accepted) { outcomes.push_back(accepted ? "first: yes" : "first: no"); }));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return running; }));
    }
    for (const char* waiting : {"right", "wrong"}) {
        auto held = std::make_shared<Held>(mutex, changed, released_on);
        ASSERT_TRUE(checks.check(waiting, [held, &outcomes](bool) { outcomes.push_back("a dropped check ran"); }));
    }

    std::thread stopping([&] { checks.stop(); });
    const std::thread::id stopping_id = stopping.get_id();
    {
        // The waiting checks go before the running one ends: stop() waits for that one.
        std::unique_lock lock(mutex);
        const bool dropped =
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return released_on.size() == 2; });
        let_go = true;
        changed.notify_all();
        lock.unlock();
        stopping.join();
        ASSERT_TRUE(dropped) << "the checks not started were still held while stop() waited";
    }
    EXPECT_EQ(released_on, (std::vector<std::thread::id>{stopping_id, stopping_id}));
    EXPECT_EQ(outcomes, std::vector<std::string>{"first: yes"});
    EXPECT_FALSE(checks.check("right", [](bool) {})) << "no check is taken after stop()";
}

TEST(PasswordChecks, ChecksBeyondTheBoundAreRefusedAtOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    bool let_go = false;
    service::PasswordChecks checks(
        [&](std::string_view) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return let_go; });
            return true;
        },
        1, 3);
    int answered = 0;  // from the pool thread, read once it is joined
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(checks.check("x", [&](bool) { ++answered; })) << i;
    EXPECT_FALSE(checks.check("x", [&](bool) { ++answered; }));
    {
        const std::lock_guard lock(mutex);
        let_go = true;
    }
    changed.notify_all();
    checks.stop();
    EXPECT_LE(answered, 3);
}

}  // namespace
}  // namespace vmr
