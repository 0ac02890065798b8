#pragma once

#include "base/clock.hpp"
#include "base/result.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/prepared_reimage.hpp"
#include "run/run_observer.hpp"

namespace vmr {

// The re-image from the shutdown on, numbered by kTenStepRun: the domain goes down, its image is
// set aside and the template is downloaded into its disk path, verified, and started.
Result<> run_ten_steps(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock,
                       RunObserver& observer);

}  // namespace vmr
