// The password checks handed to threads of their own, driven by hand: checks that block until the
// test lets them go, so each ordering of a check and a stop is made to happen rather than hoped for.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/admission/password_checks.hpp"

namespace vmr {
namespace {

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
