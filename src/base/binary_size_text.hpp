#pragma once

#include <cstdint>
#include <string>

namespace vmr {

// A size for a person in the largest binary unit it reaches: "20 GiB", "1.5 GiB", "196 KiB",
// to a tenth rounded to the nearest; below 1 KiB the bytes and "B".
std::string binary_size_text(std::uint64_t bytes);

}  // namespace vmr
