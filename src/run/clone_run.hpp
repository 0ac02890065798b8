#pragma once

#include "base/clock.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/settings.hpp"

namespace vmr {

// The whole operator run, phase by phase: the four answers, the lock and the login probe, step 1
// and the link, the checks before the shutdown, then the re-image in the order the settings choose.
// Returns the exit status.
int run_clone(const RunSettings& settings, Console& console, Operations& ops, Clock& clock);

}  // namespace vmr
