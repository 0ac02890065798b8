#pragma once

#include <string>

#include "base/result.hpp"

namespace vmr {

// Step 6: the MD5 digest of the whole file as 32 lowercase hexadecimal characters; the failure
// says why the file could not be opened or read to its end. Streams the file; prints nothing.
Result<std::string> calculate_md5(const std::string& file_path);

}  // namespace vmr
