// When a connection may start its TLS handshake, at fixed instants.
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "service/admission/handshake_gate.hpp"
#include "support/fake_clock.hpp"

namespace vmr {
namespace {

using namespace vmr::service;

// A gate for 2 strangers' handshakes a second, each waiting 1 s at most, 4 waiting or under way
// in all, and 4 trusted handshakes a second with 3 saved up. Each step asks at a time (ms from the start) for a stranger or a trusted address, or
// ends the oldest turn still held; what each ask got: its wait in ms, or -1 for refused.
TEST(HandshakeGate, SpacesStrangersOutAndBoundsThoseInFlight) {
    struct Step {
        int at_ms;  // -1: the oldest turn ends
        bool trusted = false;
        int wait_ms = 0;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"spaced by the rate, then too long a wait", {{0, false, 0}, {0, false, 500}, {0, false, 1000}, {0, false, -1}}},
        {"time catches up", {{0, false, 0}, {0, false, 500}, {2000, false, 0}}},
        {"strangers do not hold the trusted back", {{0, false, 0}, {0, false, 500}, {0, true, 0}, {0, false, 1000}}},
        {"no more than four in flight but for the trusted",
         {{0, true, 0}, {0, true, 0}, {0, true, 0}, {0, false, 0}, {5000, false, -1}, {5000, true, 0}, {-1}, {5000, false, -1},
          {-1}, {5000, false, 0}}},
        {"the trusted: those saved up at once, then spaced by their rate, then too long a wait",
         {{0, true, 0}, {0, true, 0}, {0, true, 0}, {0, true, 250}, {-1}, {-1}, {-1}, {-1}, {0, true, 500},
          {0, true, 750}, {0, true, 1000}, {0, true, -1}, {0, false, 0}}},
        {"a quiet spell saves up no more than three",
         {{0, true, 0}, {10000, true, 0}, {10000, true, 0}, {10000, true, 0}, {10000, true, 250}}},
    };
    for (const auto& c : cases) {
        HandshakeGate gate(4, 2, std::chrono::seconds(1), {4, 3});
        const auto start = test::kFixedInstant;
        std::deque<std::unique_ptr<HandshakeGate::Turn>> turns;
        int i = 0;
        for (const Step& step : c.steps) {
            ++i;
            if (step.at_ms < 0) {
                turns.pop_front();
                continue;
            }
            auto admission = gate.admit(step.trusted, start + std::chrono::milliseconds(step.at_ms));
            const int wait = admission.turn
                                 ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(admission.wait).count())
                                 : -1;
            EXPECT_EQ(wait, step.wait_ms) << c.what << ", step " << i;
            if (admission.turn) turns.push_back(std::move(admission.turn));
        }
        EXPECT_EQ(gate.in_flight(), turns.size()) << c.what;
    }
}

}  // namespace
}  // namespace vmr
