#pragma once

#include <string>

#include "base/clock.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/prepared_reimage.hpp"

namespace vmr {

// The re-image that downloads first, from the disk lookup on: the domain keeps running while the
// template is fetched beside its image and verified, and is stopped only to swap the two. Every
// failure up to the verified download leaves the domain running on its untouched image. Step
// numbers follow the order in which the steps run. Returns the exit status.
int run_download_first(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock);

}  // namespace vmr
