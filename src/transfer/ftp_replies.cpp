#include "transfer/ftp_replies.hpp"

#include <limits>
#include <optional>
#include <string>

#include "transfer/ftp_error.hpp"

namespace vmr {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_code(std::string_view reply, std::string_view code) {
    return reply.substr(0, 3) == code && (reply.size() == 3 || !is_digit(reply[3]));
}

[[noreturn]] void refuse(std::string_view reply) { throw FtpError(std::string(reply)); }

// A run of decimal digits as a number no greater than `limit`; nothing when it is empty or larger.
std::optional<std::uint64_t> to_number(std::string_view digits, std::uint64_t limit) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Reads up to three digits at text[pos]; advances pos past them.
std::optional<std::uint64_t> byte_value_at(std::string_view text, size_t& pos) {
    const size_t start = pos;
    while (pos < text.size() && pos - start < 4 && is_digit(text[pos])) ++pos;
    if (pos - start > 3) return std::nullopt;
    return to_number(text.substr(start, pos - start), 255);
}

// The six numbers h1,h2,h3,h4,p1,p2 starting at text[pos], each 0..255; nothing when they are not there.
std::optional<int> pasv_port_at(std::string_view text, size_t pos) {
    std::uint64_t numbers[6] = {};
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != ',') return std::nullopt;
            ++pos;
        }
        const auto value = byte_value_at(text, pos);
        if (!value) return std::nullopt;
        numbers[i] = *value;
    }
    // A seventh number would mean this is not the tuple the server meant.
    if (pos < text.size() && (text[pos] == ',' || is_digit(text[pos]))) return std::nullopt;
    return static_cast<int>(numbers[4] * 256 + numbers[5]);
}

}  // namespace

std::uint64_t parse_size_reply(std::string_view reply) {
    if (!has_code(reply, "213")) refuse(reply);
    std::string_view rest = reply.substr(3);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    const auto size = to_number(rest, std::numeric_limits<std::uint64_t>::max());
    if (!size) throw FtpError("no file size in the reply to SIZE: " + std::string(reply));
    return *size;
}

int parse_pasv_port(std::string_view reply) {
    if (!has_code(reply, "227")) refuse(reply);
    // The tuple may stand in parentheses or not; take the first place where six numbers begin.
    for (size_t pos = 3; pos < reply.size(); ++pos) {
        if (!is_digit(reply[pos]) || is_digit(reply[pos - 1]) || reply[pos - 1] == ',') continue;
        if (const auto port = pasv_port_at(reply, pos)) {
            if (*port == 0) break;
            return *port;
        }
    }
    throw FtpError("no usable port in the reply to PASV: " + std::string(reply));
}

int parse_epsv_port(std::string_view reply) {
    if (!has_code(reply, "229")) refuse(reply);
    const size_t open = reply.find('(', 3);
    const size_t close = open == std::string_view::npos ? open : reply.find(')', open);
    if (close != std::string_view::npos && close - open >= 6) {
        // (<d><d><d><port><d>): the delimiter is any printable character other than a digit.
        const std::string_view inside = reply.substr(open + 1, close - open - 1);
        const char d = inside.front();
        if (d >= 33 && d <= 126 && !is_digit(d) && inside[1] == d && inside[2] == d && inside.back() == d) {
            const auto port = to_number(inside.substr(3, inside.size() - 4), 65535);
            if (port && *port > 0) return static_cast<int>(*port);
        }
    }
    throw FtpError("no usable port in the reply to EPSV: " + std::string(reply));
}

}  // namespace vmr
