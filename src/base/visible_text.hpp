#pragma once

#include <string>
#include <string_view>

namespace vmr {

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
