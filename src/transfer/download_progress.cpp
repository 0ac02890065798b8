/*
 * Formats the download's progress as a percentage on a line that begins by backing over earlier
 * output.
 */
#include "transfer/download_progress.hpp"

#include <charconv>

namespace vmr {

std::string progress_line(std::uint64_t local_total, std::uint64_t remote_size) {
    char text[64];  // to_chars: a decimal point whatever the locale
    // `remote_size` must not be zero; 1 of 3 bytes gives 33.33.
    const double percent = static_cast<double>(local_total) / static_cast<double>(remote_size) * 100;
    char* end = std::to_chars(text, text + sizeof text, percent, std::chars_format::fixed, 2).ptr;
    return std::string(30, '\b') + " download process:" + std::string(text, end) + "%";
}

}  // namespace vmr
