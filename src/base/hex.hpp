#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vmr {

// Two lowercase hexadecimal digits a byte, in order.
std::string to_hex(std::span<const unsigned char> bytes);

// Whether the text is an MD5 digest as to_hex writes one: 32 lowercase hexadecimal digits.
// Checksums are compared as texts, so any other form can never equal a computed one.
bool is_md5_text(std::string_view text);

}  // namespace vmr
