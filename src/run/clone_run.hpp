#pragma once

#include "base/clock.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/settings.hpp"

namespace vmr {

// The whole operator run: the four questions, the login probe and the ten steps.
// Returns the exit status.
int run_clone(const RunSettings& settings, Console& console, Operations& ops, Clock& clock);

}  // namespace vmr
