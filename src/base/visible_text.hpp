#pragma once

#include <string>
#include <string_view>

namespace vmr {

// The escapes that stand for what must not be shown as it is: "\x1b" for a byte (or a code point
// below U+0100), "\u202e" for a code point of the first plane, "\U0001f600" beyond it.
std::string escaped_byte(unsigned value);
std::string escaped_code_point(char32_t c);

// Whether a character acts on a terminal or on the order a line reads in, rather than showing:
// C0 controls, DEL, C1 controls, and the bidirectional format characters (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069).
bool acts_on_terminal(char32_t c);

// The text with every C0 control (line breaks included), DEL and C1 control written as a visible
// escape ("\x1b"), every byte that is no valid UTF-8 likewise, and every bidirectional format
// character as "\u202e": text from elsewhere reaches a terminal without moving the cursor,
// clearing the screen, setting the title, starting a line of its own or reading in another order
// than it was written. The rest is unchanged.
std::string visible_controls(std::string_view text);

// Text from elsewhere made safe for one log line, cut to `limit` bytes ("..." after a cut): C0
// and C1 controls, bidirectional format characters, bytes that are no valid UTF-8 and
// backslashes (so an escape in the text cannot pass for one of ours) written as \xNN, byte by byte.
std::string visible_log_text(std::string_view text, size_t limit = 200);

}  // namespace vmr
