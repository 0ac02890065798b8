#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vmr {

// Two lowercase hexadecimal digits a byte, in order.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace vmr
