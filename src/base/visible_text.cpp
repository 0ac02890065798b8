#include "base/visible_text.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace vmr {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_escape(std::string& out, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", value);
    out += buffer;
}

// Characters that make a line read in another order than it was written.
bool is_bidirectional_format(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string visible_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 0;
        const char32_t c = decode_first(text.substr(pos), length);
        // A lone byte read as U+FFFD was not UTF-8: a terminal in an 8-bit mode could still take
        // 0x9b for a control sequence introducer.
        const bool invalid = c == kReplacementCharacter && length == 1;
        if (invalid) {
            append_escape(out, static_cast<unsigned char>(text[pos]));
        } else if (is_control(c)) {
            append_escape(out, static_cast<unsigned>(c));
        } else if (is_bidirectional_format(c)) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

std::string visible_log_text(std::string_view text, size_t limit) {
    const std::string_view shown = text.substr(0, limit);
    std::string out;
    for (size_t pos = 0; pos < shown.size();) {
        size_t length = 0;
        const char32_t c = decode_first(shown.substr(pos), length);
        const bool invalid = c == kReplacementCharacter && length == 1;
        if (invalid || is_control(c) || c == '\\' || is_bidirectional_format(c)) {
            for (unsigned char byte : shown.substr(pos, length)) append_escape(out, byte);
        } else {
            out.append(shown.substr(pos, length));
        }
        pos += length;
    }
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace vmr
