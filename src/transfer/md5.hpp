#pragma once

#include <optional>
#include <string>

namespace vmr {

// The MD5 digest of the whole file as 32 lowercase hexadecimal characters; nothing when the
// file cannot be opened or read to its end. Streams the file; prints nothing.
std::optional<std::string> calculate_md5(const std::string& file_path);

}  // namespace vmr
