#pragma once

#include <string>

#include "base/result.hpp"
#include "run/console.hpp"

namespace vmr {

// How a phase of a run stops it: with a Failure whose message is the red line that says why, for
// the driver to print before it exits with status 1. A phase that has told the operator in its own
// lines already (a prompt, several red lines, an operation's report) stops with an empty message.
inline std::unexpected<Failure> stop_already_told() { return fail(std::string()); }

// The exit status of a run that a phase stopped, its red line printed.
inline int stopped(Console& console, const Failure& stop) {
    if (!stop.message.empty()) console.red(stop.message);
    return 1;
}

// The exit status of a run that went to its end or was stopped on the way.
inline int exit_status(Console& console, const Result<>& run) { return run ? 0 : stopped(console, run.error()); }

}  // namespace vmr
