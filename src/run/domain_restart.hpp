#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/run_observer.hpp"
#include "run/step_tables.hpp"

namespace vmr {

// The last three steps of a re-image, once the verified image lies at the disk path and the
// domain is shut off: the start, the look for the guest on the network and the reminder of the
// set-aside image (`old_file_path`, nothing when none was set aside), then the closing prompt. A
// domain that did not start stops the run after the reminder.
Result<> start_on_new_image(const ReimageSteps& steps, const std::string& vm_name,
                            const std::optional<std::string>& old_file_path, Console& console, Operations& ops,
                            RunObserver& observer);

// Looks for the started guest's MAC addresses in the host's neighbour table and shows the first
// found ("None" after the last look).
void look_for_guest(const std::string& vm_name, LivenessLooks looks, Console& console, Operations& ops);

}  // namespace vmr
