/*
 * Builds the whole line first and holds the mutex only for the write, so threads wait for each
 * other's output but not for the formatting.
 */
#include "service/service_log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/write_all.hpp"

namespace vmr::service {

void log_line(const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder is the millisecond within the current second, which std::tm has no field for.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    const std::string line = stamp + text + "\n";
    // Static, so callers throughout the process share the one lock.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Nowhere to report a log that cannot be written: the line is lost.
    (void)write_all(STDERR_FILENO, line, "log");
}

}  // namespace vmr::service
