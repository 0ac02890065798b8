#pragma once

#include "base/clock.hpp"
#include "base/result.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/prepared_reimage.hpp"

namespace vmr {

// The re-image that downloads first, from the disk lookup on, numbered by kDownloadFirstRun: the
// domain keeps running while the template is fetched beside its image and verified, and is
// stopped only to swap the two. Every stop up to the verified download leaves the domain running
// on its untouched image.
Result<> run_download_first(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock);

}  // namespace vmr
