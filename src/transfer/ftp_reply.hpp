#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vmr {

// The longest reply line accepted, counting its line end as one character.
inline constexpr size_t kMaxReplyLine = 8192;
// The most lines and bytes one reply may have, its line ends counted. A welcome banner or a
// feature list is far shorter; an endless multi-line reply must not grow the tool without end.
inline constexpr size_t kMaxReplyLines = 500;
inline constexpr size_t kMaxReplyBytes = 64 * 1024;

// Turns the bytes of a control connection into complete replies. Pure: no socket, so that it
// can be tested and fuzzed on its own. A line ends at CR LF, a lone LF or a lone CR. A reply
// whose first line has a hyphen after its three-character code runs up to and including the
// first later line that starts with the same three characters and no hyphen after them.
class FtpReplyReader {
public:
    // Appends bytes as they came off the wire.
    void feed(std::string_view bytes);
    // The next complete reply, its lines decoded from ISO 8859-1 to UTF-8 with their control
    // characters made visible (it may be shown to the operator), joined by line feeds; nothing
    // when more bytes are needed. Throws FtpError for a line or a reply that is too long.
    std::optional<std::string> next();
    // Whether bytes past the last complete reply are waiting.
    bool has_pending() const { return position_ < buffer_.size(); }
    // The last reply ended at a CR with nothing after it yet: its LF may still be on the way.
    bool line_feed_may_follow() const { return skip_lf_ && position_ == buffer_.size(); }
    // That LF was taken off the connection by the caller.
    void line_feed_taken() { skip_lf_ = false; }

private:
    std::optional<std::string> next_line();

    std::string buffer_;
    size_t position_ = 0;
    bool skip_lf_ = false;  // the last line ended with CR: an LF right after it belongs to that end
    std::string reply_;     // lines of a multi-line reply read so far
    std::string code_;      // the code that ends the multi-line reply in progress
    size_t reply_lines_ = 0;
};

// The reply's class as its first character gives it: '1' to '5', or 0 for a text that is no reply.
char reply_class(std::string_view reply);
// Classes 1, 2 and 3 are accepted, 4, 5 and anything else are failures.
inline bool reply_accepted(std::string_view reply) {
    const char c = reply_class(reply);
    return c == '1' || c == '2' || c == '3';
}

// A command line as it goes on the wire: the UTF-8 text encoded as ISO 8859-1, then CR LF.
// Throws FtpError, naming only the command's first word (the rest may be a password), when the
// text is not valid UTF-8, holds a character outside ISO 8859-1, or holds a CR or LF.
std::string encode_command(std::string_view text);

// ISO 8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace vmr
