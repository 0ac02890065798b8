#include "service/service_log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vmr::service {

void log_line(const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    const std::string line = stamp + text + "\n";
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text` and its code point, or 0 when the
// first byte starts none (a stray continuation byte, an overlong form, a surrogate, a cut-off end).
size_t utf8_sequence(std::string_view text, char32_t& code_point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
    return length;
}

// Characters a terminal or log viewer acts on instead of showing: C0 and C1 controls, and the
// bidirectional format characters that make a line read in another order than it was written.
bool is_hidden_control(char32_t c) {
    return c < 0x20 || c == '\\' || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void escape_bytes(std::string& out, std::string_view bytes) {
    for (unsigned char c : bytes) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
    }
}

}  // namespace

std::string printable(std::string_view text, size_t limit) {
    const std::string_view shown = text.substr(0, limit);
    std::string out;
    for (size_t at = 0; at < shown.size();) {
        char32_t c = 0;
        const size_t length = utf8_sequence(shown.substr(at), c);
        if (length == 0) {
            escape_bytes(out, shown.substr(at, 1));
            ++at;
            continue;
        }
        if (is_hidden_control(c))
            escape_bytes(out, shown.substr(at, length));
        else
            out.append(shown.substr(at, length));
        at += length;
    }
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace vmr::service
