#pragma once

#include <optional>
#include <string>

#include "run/console.hpp"
#include "run/operations.hpp"

namespace vmr {

// The last three steps of a re-image, once the verified image lies at the disk path and the
// domain is shut off: the start, the look for the guest on the network and the reminder of the
// set-aside image (`old_file_path`, nothing when none was set aside). Returns the exit status.
int start_on_new_image(const std::string& vm_name, const std::optional<std::string>& old_file_path, Console& console,
                       Operations& ops);

}  // namespace vmr
