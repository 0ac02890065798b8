/*
 * Decodes and encodes UTF-8 around one validator. read_sequence judges the bytes at the start of a
 * view, decode_first turns its refusal into one U+FFFD of length 1, and decode_utf8 repeats that
 * until the view is empty. Because decode_first never reports length 0, that loop always advances.
 * valid_utf8 is the round trip through decode_utf8 and append_utf8.
 */
#include "base/utf8.hpp"

namespace vmr {
namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length and value of the valid sequence at the start of `rest`, or 0 when there is none.
size_t read_sequence(std::string_view rest, char32_t& c) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    size_t n;
    char32_t min;
    // The ranges leave out leads that can never be valid: 0x80 to 0xBF only continue a sequence,
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, min = 0x80, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, min = 0x800, c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, min = 0x10000, c = lead & 0x07;
    } else {
        return 0;
    }
    if (rest.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if (!continuation(byte(i))) return 0;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 gives 0, below its minimum 0x800; ED A0
    // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

char32_t decode_first(std::string_view text, size_t& length) {
    char32_t c = 0;
    length = read_sequence(text, c);
    if (length != 0) return c;
    length = 1;
    return kReplacementCharacter;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    while (!text.empty()) {
        size_t n = 0;
        out += decode_first(text, n);
        text.remove_prefix(n);
    }
    return out;
}

// Expects a code point such as decode_utf8 yields; the range is not checked here. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    // Only a starting size: each invalid byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    for (char32_t c : decode_utf8(text)) append_utf8(out, c);
    return out;
}

}  // namespace vmr
