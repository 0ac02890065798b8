#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vmr {

// A rate in bytes a second as transfer tools write it: a whole number, optionally followed by one
// of K, M or G (either case) for 1024, 1024² or 1024³ bytes ("200K", "3m", "1G"). Nothing else:
// no blanks, fractions, signs or other units; nothing when the value would not fit.
std::optional<std::uint64_t> parse_byte_rate(std::string_view text);

}  // namespace vmr
