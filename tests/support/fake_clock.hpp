#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/clock.hpp"

namespace vmr::test {

// The instant a policy under test is handed first, in place of the machine's steady clock: every
// later instant is this plus a step's offset, so a run repeats whatever the machine does. A year
// past the clock's epoch, which some parts take for "never", and past every window the tests step
// through.
inline constexpr std::chrono::steady_clock::time_point kFixedInstant =
    std::chrono::steady_clock::time_point{} + std::chrono::hours(24 * 365);

// A clock that only moves when the code under test sleeps (or a test moves it).
class FakeClock final : public Clock {
public:
    double now() override { return time; }
    void sleep(int seconds) override {
        sleeps.push_back(seconds);
        time += seconds;
        if (after_sleep) after_sleep();
    }
    // Pauses with fractions (the download's rate limit) move the time without counting as sleeps.
    void sleep_for(double seconds) override { time += seconds; }

    double time = 1'000'000.0;
    std::vector<int> sleeps;
    // What the world does while the code under test sleeps: a peer that changes its state then.
    std::function<void()> after_sleep;
};

// A fake clock that lets a test act at a given sleep of the run (counting from 1).
class CueClock final : public Clock {
public:
    double now() override { return inner.now(); }
    void sleep(int seconds) override {
        inner.sleep(seconds);
        if (cue && static_cast<int>(inner.sleeps.size()) == cue_at) cue();
    }
    void sleep_for(double seconds) override { inner.sleep_for(seconds); }
    FakeClock inner;
    int cue_at = 0;
    std::function<void()> cue;
};

}  // namespace vmr::test
