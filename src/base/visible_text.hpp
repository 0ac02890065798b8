#pragma once

#include <string>
#include <string_view>

namespace vmr {

// The text with every C0 control, DEL and C1 control written as a visible escape ("\x1b"), and
// every byte that is no valid UTF-8 likewise, so that text from elsewhere can reach a terminal
// without moving the cursor, clearing the screen or setting the title. The rest is unchanged.
// With `keep_line_breaks`, LF and CR LF stay as they are, for a text shown with its own lines.
std::string visible_controls(std::string_view text, bool keep_line_breaks = false);

// Text from elsewhere made safe for one log line, cut to `limit` bytes ("..." after a cut): C0
// and C1 controls, bidirectional format characters, bytes that are no valid UTF-8 and
// backslashes (so an escape in the text cannot pass for one of ours) written as \xNN, byte by byte.
std::string visible_log_text(std::string_view text, size_t limit = 200);

}  // namespace vmr
