#pragma once

#include <cstdint>
#include <string>

namespace vmr {

// The line printed after each block: 30 backspaces, a blank, "download process:" and the share of
// the remote size present, with two decimals and a decimal point whatever the locale. It passes
// 100.00% when the server sends more than it announced.
std::string progress_line(std::uint64_t local_total, std::uint64_t remote_size);

}  // namespace vmr
