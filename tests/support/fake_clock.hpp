#pragma once

#include <vector>

#include "base/clock.hpp"

namespace vmr::test {

// A clock that only moves when the code under test sleeps (or a test moves it).
class FakeClock final : public Clock {
public:
    double now() override { return time; }
    void sleep(int seconds) override {
        sleeps.push_back(seconds);
        time += seconds;
    }

    double time = 1'000'000.0;
    std::vector<int> sleeps;
};

}  // namespace vmr::test
