#pragma once

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"

namespace vmr {

// The numbered step that takes the domain down. Its disk must not be touched while the guest may
// still write to it: a shutdown that cannot be confirmed stops the run with its red line.
Result<> shutdown_step(int step, std::chrono::milliseconds poll_interval, const std::string& vm_name, Console& console,
                       Operations& ops);

}  // namespace vmr
