#pragma once

#include <string_view>

#include "base/result.hpp"

namespace vmr {

// Writes every byte of `data` to fd, going on after short writes and interruptions. On failure
// the message is errno_text(what).
Result<> write_all(int fd, std::string_view data, std::string_view what);

}  // namespace vmr
