/*
 * Turns the bytes of a control connection into whole replies, commands into the bytes sent on it,
 * and refused replies into FtpError. Bytes enter through feed, next_line cuts single lines out of
 * the buffer, and next joins them until a reply is complete. A reply that is only partly there
 * stays in the reader between calls, so a caller takes replies until none is returned and then
 * feeds more. Incoming text is decoded from ISO 8859-1 and commands are encoded into it.
 */
#include "transfer/ftp_reply.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "base/wipe_on_exit.hpp"
#include "base/visible_text.hpp"
#include "transfer/ftp_error.hpp"

namespace vmr {
namespace {

// The command's leading letters: enough to say which command failed without showing its
// argument, which may be a password.
std::string verb_of(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && n < 16 && ((text[n] >= 'A' && text[n] <= 'Z') || (text[n] >= 'a' && text[n] <= 'z'))) ++n;
    return n == 0 ? std::string("command") : std::string(text.substr(0, n));
}

}  // namespace

void FtpReplyReader::feed(std::string_view bytes) {
    // Lines already taken are dropped here in one go; next_line only moves position_ forward.
    if (position_ > 0) {
        buffer_.erase(0, position_);
        position_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::string> FtpReplyReader::next_line() {
    // The flag is settled only once a byte has arrived: an LF is skipped, anything else begins the
    // next line. Otherwise a CR LF split over two feeds would yield an extra empty line.
    if (skip_lf_ && position_ < buffer_.size()) {
        if (buffer_[position_] == '\n') ++position_;
        skip_lf_ = false;
    }
    const size_t end = buffer_.find_first_of("\r\n", position_);
    const size_t length = (end == std::string::npos ? buffer_.size() : end) - position_;
    // The line end counts as one character, so an unfinished line of kMaxReplyLine is too long already.
    if (length + 1 > kMaxReplyLine)
        throw FtpError("a reply line is longer than " + std::to_string(kMaxReplyLine) + " characters");
    if (end == std::string::npos) return std::nullopt;

    std::string line = buffer_.substr(position_, length);
    position_ = end + 1;
    if (buffer_[end] == '\r') {
        if (position_ < buffer_.size()) {
            if (buffer_[position_] == '\n') ++position_;
        } else {
            // The line is returned at once, since a server that ends lines with a lone CR may send
            // nothing more.
            skip_lf_ = true;
        }
    }
    return line;
}

std::optional<std::string> FtpReplyReader::next() {
    while (auto line = next_line()) {
        if (code_.empty()) {
            if (line->size() >= 4 && (*line)[3] == '-') {
                code_ = line->substr(0, 3);
                reply_ = visible_controls(latin1_to_utf8(*line));
                reply_lines_ = 1;
                continue;
            }
            return visible_controls(latin1_to_utf8(*line));
        }
        if (++reply_lines_ > kMaxReplyLines)
            throw FtpError("a reply has more than " + std::to_string(kMaxReplyLines) + " lines");
        if (reply_.size() + 1 + line->size() + 1 > kMaxReplyBytes)
            throw FtpError("a reply is longer than " + std::to_string(kMaxReplyBytes) + " characters");
        reply_ += '\n';
        reply_ += visible_controls(latin1_to_utf8(*line));
        // After "211-Features", the lines " SIZE" and "211-more" belong to the reply, and "211
        // End" or a bare "211" ends it. A line shorter than three characters never compares equal.
        if (line->compare(0, 3, code_) == 0 && (line->size() == 3 || (*line)[3] != '-')) {
            code_.clear();
            return std::exchange(reply_, std::string());
        }
    }
    return std::nullopt;
}

char reply_class(std::string_view reply) {
    if (reply.empty() || reply[0] < '1' || reply[0] > '5') return 0;
    return reply[0];
}

std::string encode_command(std::string_view text) {
    std::string wire;
    // Encoding never lengthens the text, so with room for CR LF the string is not reallocated and
    // leaves no partial password in freed memory.
    wire.reserve(text.size() + 2);
    // What was encoded before a refusal may be part of a password.
    const auto refuse = [&](const char* why) {
        wipe_secret(wire);
        return FtpError(verb_of(text) + " not sent: the command holds " + why);
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\r' || byte == '\n') throw refuse("a line break");
        if (byte < 0x80) {
            wire += static_cast<char>(byte);
            continue;
        }
        // U+0080 to U+00FF are the only multi-byte sequences that ISO 8859-1 can carry: C2 or C3
        // followed by one continuation byte.
        const bool latin1 = (byte == 0xC2 || byte == 0xC3) && i + 1 < text.size() &&
                            (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80;
        if (!latin1) throw refuse("a character outside ISO 8859-1");
        // The lead byte gives the top two bits: C3 A9 becomes C0 | 29 = E9.
        wire += static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        ++i;
    }
    wire += "\r\n";
    return wire;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    // Each ISO 8859-1 byte is the code point of the same value.
    for (const char c : bytes) append_utf8(text, static_cast<unsigned char>(c));
    return text;
}

FtpError reply_refused(std::string_view reply) {
    static constexpr std::string_view kPassing[] = {"421", "425", "426", "450", "451"};
    // The character after the code is checked too, so "4500" is not taken for 450.
    for (const auto transient : kPassing)
        if (reply.starts_with(transient) && (reply.size() == 3 || reply[3] == ' ' || reply[3] == '-'))
            return FtpError(std::string(reply), true);
    return FtpError(std::string(reply));
}

}  // namespace vmr
