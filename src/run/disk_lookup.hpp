#pragma once

#include <string>

#include "base/result.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"

namespace vmr {

// The file behind the domain's vda disk and the format the domain reads it in, with the green line
// that shows the file ("None" when there is none). Without one nothing can be replaced or put
// back: the run stops with its red line.
Result<VdaDisk> find_vda_disk(const std::string& vm_name, Console& console, Operations& ops);

// The same as a numbered step of a re-image, under its banner.
Result<VdaDisk> disk_lookup_step(int step, const std::string& vm_name, Console& console, Operations& ops);

}  // namespace vmr
