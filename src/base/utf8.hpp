#pragma once

#include <string>
#include <string_view>

namespace vmr {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Reads UTF-8 the strict way: overlong forms, encoded surrogates and values beyond U+10FFFF are
// invalid. Each byte that does not start a complete, valid sequence becomes one U+FFFD, and
// reading goes on with the next byte, so text from a terminal in another encoding never fails.
std::u32string decode_utf8(std::string_view text);

// The code point that starts `text` (which must not be empty) and how many bytes it took; a byte
// that starts no valid sequence is one U+FFFD of length 1, as decode_utf8 reads it.
char32_t decode_first(std::string_view text, size_t& length);

void append_utf8(std::string& out, char32_t c);

// The text with every invalid byte replaced as decode_utf8 does it: always valid UTF-8.
std::string valid_utf8(std::string_view text);

}  // namespace vmr
