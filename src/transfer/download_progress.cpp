/*
 * Builds the console text for a transfer's progress: the percentage, and the average rate when one
 * is known.
 */
#include "transfer/download_progress.hpp"

#include <charconv>

namespace vmr {
namespace {

// to_chars: a decimal point whatever the locale.
std::string two_decimals(double value) {
    char text[64];
    char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2).ptr;
    // to_chars writes no terminating null, so its end pointer bounds the string.
    return std::string(text, end);
}

}  // namespace

std::string progress_line(std::uint64_t local_total, std::uint64_t remote_size) {
    // remote_size must not be 0; 450 of 1000 gives 45.00.
    const double percent = static_cast<double>(local_total) / static_cast<double>(remote_size) * 100;
    return std::string(30, '\b') + " download process:" + two_decimals(percent) + "%";
}

std::string progress_line(std::uint64_t local_total, std::uint64_t remote_size, const ReceivedRate& rate) {
    std::string line = progress_line(local_total, remote_size);
    const auto per_second = rate.bytes_per_second();
    if (!per_second) return line;
    constexpr double kMiB = 1024.0 * 1024.0;
    // 1572864 bytes a second print as 1.50 MiB/s, 524288 as 512.00 KiB/s.
    if (*per_second >= kMiB) return line + " " + two_decimals(*per_second / kMiB) + " MiB/s";
    return line + " " + two_decimals(*per_second / 1024.0) + " KiB/s";
}

}  // namespace vmr
