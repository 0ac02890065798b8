#pragma once

#include <chrono>

namespace vmr {

// The time of day and the plain sleeps of a run. Tests hand in a clock of their own,
// so that the minute-long waits cost nothing.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() = 0;            // time of day, seconds with fractions
    virtual void sleep(int seconds) = 0;
    // A wait of a fraction of a second: a poll that must notice a change soon after it happens.
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
public:
    double now() override;
    void sleep(int seconds) override;
    void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace vmr
