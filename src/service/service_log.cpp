#include "service/service_log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/utf8.hpp"
#include "base/write_all.hpp"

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
    // Nowhere to report a log that cannot be written: the line is lost.
    (void)write_all(STDERR_FILENO, line, "log");
}

namespace {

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
        size_t length = 0;
        const char32_t c = decode_first(shown.substr(at), length);
        if (c == kReplacementCharacter && length == 1) {  // a byte that starts no valid sequence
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
