#pragma once

#include "base/clock.hpp"
#include "run/answers.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/run_observer.hpp"
#include "run/settings.hpp"

namespace vmr {

// The whole operator run, phase by phase: the four answers, the lock and the login probe, step 1
// and the link, the checks before the shutdown, then the re-image in the order the settings choose.
// Returns the exit status.
struct CloneOptions {
    // The answers not to be asked; with all of them, nobody is expected at the terminal.
    GivenAnswers answers;
    // Stop once the checks before the shutdown have passed, with the domain and its files untouched.
    bool check_only = false;
    // Told what the lines do not say (nothing: nobody).
    RunObserver* observer = nullptr;
};
int run_clone(const RunSettings& settings, Console& console, Operations& ops, Clock& clock,
              const CloneOptions& options = {});

}  // namespace vmr
