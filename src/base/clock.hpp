#pragma once

#include <cmath>

namespace vmr {

// The time of day and the plain sleeps of a run. Tests hand in a clock of their own,
// so that the minute-long waits cost nothing.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() = 0;            // time of day, seconds with fractions
    virtual void sleep(int seconds) = 0;
    // A pause shorter than a second, or with fractions of one: the download's rate limit waits
    // in these. A clock that only counts whole seconds rounds up.
    virtual void sleep_for(double seconds) { sleep(static_cast<int>(std::ceil(seconds))); }
};

class SystemClock final : public Clock {
public:
    double now() override;
    void sleep(int seconds) override;
    void sleep_for(double seconds) override;
};

}  // namespace vmr
