#pragma once

#include "base/clock.hpp"
#include "base/result.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/prepared_reimage.hpp"
#include "run/run_observer.hpp"

namespace vmr {

// The re-image that downloads first, from the disk lookup on, numbered by kDownloadFirstRun: the
// domain keeps running while the template is fetched beside its image and verified, and is
// stopped only to swap the two. Every stop up to the verified download leaves the domain running
// on its untouched image.
Result<> run_download_first(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock,
                            RunObserver& observer);

// Where the image will be staged, and the disk path it replaces.
struct StagedImage {
    std::string disk_path;
    std::string declared_format;  // what the domain reads the disk as: the template must be that
    std::string staged_path;
};

// The steps of that order that precede its download and touch nothing: the disk path read from
// the running domain (under its banner), and the staging file beside it once it is known that the
// swap can be made. The failure is the red line.
Result<StagedImage> find_staging(const PreparedReimage& run, Console& console, Operations& ops);

}  // namespace vmr
