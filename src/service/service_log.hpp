#pragma once

#include <string>

#include "base/visible_text.hpp"

namespace vmr::service {

// Writes one line to standard error, prefixed with the UTC time; whole lines from many threads
// never interleave.
void log_line(const std::string& text);

}  // namespace vmr::service
