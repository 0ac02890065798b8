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

// One character of text that may not be UTF-8, as a walk through it meets it: a valid sequence,
// or a single byte that starts none (code point U+FFFD, not valid).
struct Utf8Character {
    std::string_view bytes;
    char32_t code_point;
    bool valid;
};

// The one walk through such text: hands each character of `text` to `visit`, in order, every
// byte of the text in exactly one of them.
template <typename Visit>
void for_each_character(std::string_view text, Visit&& visit) {
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 0;
        const char32_t c = decode_first(text.substr(pos), length);
        // A real U+FFFD takes three bytes: one byte read as U+FFFD was none.
        visit(Utf8Character{text.substr(pos, length), c, !(c == kReplacementCharacter && length == 1)});
        pos += length;
    }
}

void append_utf8(std::string& out, char32_t c);

// The text with every invalid byte replaced as decode_utf8 does it: always valid UTF-8.
std::string valid_utf8(std::string_view text);

}  // namespace vmr
