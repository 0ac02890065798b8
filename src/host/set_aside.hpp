#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/line_output.hpp"
#include "base/result.hpp"

namespace vmr {

// What the set-aside did with the disk image: the path it now lies at, or nothing when it moved
// nothing (no regular file at the disk path, or something already at the set-aside path). A
// failure means the rename itself failed: the image is still at the disk path.
using SetAside = Result<std::optional<std::string>>;

// The path a disk image is moved to: same directory, base name followed by ".old".
std::string set_aside_path(std::string_view file_path);

// Moves the image at `file_path` (a regular file, or a symbolic link to one) to its set-aside
// path with a single rename, never replacing anything already there.
SetAside rename_file_with_old_suffix(const std::string& file_path, LineOutput& console);

}  // namespace vmr
