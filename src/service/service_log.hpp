#pragma once

#include <string>
#include <string_view>

namespace vmr::service {

// Writes one line to standard error, prefixed with the UTC time; whole lines from many threads
// never interleave.
void log_line(const std::string& text);

// Outside text made safe for a log line, cut to `limit` bytes: C0 and C1 controls, bidirectional
// format characters, bytes that are no valid UTF-8 and backslashes written as \xNN, byte by byte.
std::string printable(std::string_view text, size_t limit = 200);

}  // namespace vmr::service
