#include "base/visible_text.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace vmr {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters that make a line read in another order than it was written.
bool is_bidirectional_format(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// How a character that must not be shown as it is gets written.
enum class EscapeForm {
    by_character,  // one escape for it: the byte or control as \xNN, anything else as \uNNNN
    by_byte,       // each of its bytes as \xNN, so the escape says exactly what was there
};

// The walk both visible forms share: every character that acts on a terminal and every byte that
// is no UTF-8 escaped (and the backslash, when asked), the rest copied.
std::string escape_outside_text(std::string_view text, EscapeForm form, bool escape_backslash) {
    std::string out;
    out.reserve(text.size());
    for_each_character(text, [&](const Utf8Character& ch) {
        if (ch.valid && !acts_on_terminal(ch.code_point) && !(escape_backslash && ch.code_point == U'\\')) {
            out += ch.bytes;
        } else if (form == EscapeForm::by_byte) {
            for (unsigned char byte : ch.bytes) out += escaped_byte(byte);
        } else if (!ch.valid) {
            // A terminal in an 8-bit mode would still take 0x9b for a control sequence introducer.
            out += escaped_byte(static_cast<unsigned char>(ch.bytes[0]));
        } else {
            out += ch.code_point < 0x100 ? escaped_byte(ch.code_point) : escaped_code_point(ch.code_point);
        }
    });
    return out;
}

}  // namespace

std::string escaped_byte(unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", value & 0xFFu);
    return buffer;
}

std::string escaped_code_point(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, c > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(c));
    return buffer;
}

bool acts_on_terminal(char32_t c) { return is_control(c) || is_bidirectional_format(c); }

std::string visible_controls(std::string_view text) {
    return escape_outside_text(text, EscapeForm::by_character, false);
}

std::string visible_log_text(std::string_view text, size_t limit) {
    // A backslash of the text's own is escaped too, so that it cannot pass for one of the escapes.
    std::string out = escape_outside_text(text.substr(0, limit), EscapeForm::by_byte, true);
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace vmr
