#pragma once

#include <chrono>
#include <cmath>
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
    // No real time passes: the wait is recorded and the clock moved by it.
    void sleep_for(std::chrono::milliseconds duration) override {
        naps.push_back(static_cast<int>(duration.count()));
        // Kept to whole milliseconds: tenths of a second added up in binary would fall short of
        // the minute that six hundred of them make.
        time = std::round((time + static_cast<double>(duration.count()) / 1000) * 1000) / 1000;
        if (after_sleep) after_sleep();
    }
    // How many sleeps of either kind the code under test made.
    size_t sleep_count() const { return sleeps.size() + naps.size(); }

    double time = 1'000'000.0;
    std::vector<int> sleeps;
    std::vector<int> naps;  // the waits of a fraction of a second, in milliseconds
    // What the world does while the code under test sleeps: a peer that changes its state then.
    std::function<void()> after_sleep;
};

// A fake clock that lets a test act at a given sleep of the run (counting from 1).
class CueClock final : public Clock {
public:
    double now() override { return inner.now(); }
    void sleep(int seconds) override {
        inner.sleep(seconds);
        if (cue && static_cast<int>(inner.sleep_count()) == cue_at) cue();
    }
    // As the inner clock: recorded, never waited for.
    void sleep_for(std::chrono::milliseconds duration) override {
        inner.sleep_for(duration);
        if (cue && static_cast<int>(inner.sleep_count()) == cue_at) cue();
    }
    FakeClock inner;
    int cue_at = 0;
    std::function<void()> cue;
};

}  // namespace vmr::test
