#pragma once

#include <optional>
#include <string>

namespace vmr {

// What the symbolic link `name` (relative to the directory `dir`, or AT_FDCWD) holds; nothing when
// it is no link, cannot be read or holds more than PATH_MAX bytes.
std::optional<std::string> read_link(int dir, const std::string& name);

}  // namespace vmr
