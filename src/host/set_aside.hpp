#pragma once

#include <string>
#include <string_view>

#include "run/console.hpp"
#include "run/operations.hpp"

namespace vmr {

// The path a disk image is moved to: same directory, base name followed by ".old".
std::string set_aside_path(std::string_view file_path);

// Moves the image at `file_path` (a regular file, or a symbolic link to one) to its set-aside
// path with a single rename, never replacing anything already there.
SetAside rename_file_with_old_suffix(const std::string& file_path, Console& console);

}  // namespace vmr
