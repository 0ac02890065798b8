#include "base/binary_size_text.hpp"

#include <array>

namespace vmr {

std::string binary_size_text(std::uint64_t bytes) {
    static constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    std::size_t index = 0;
    std::uint64_t unit = 1024;
    while (index + 1 < kUnits.size() && bytes / unit >= 1024) {
        unit *= 1024;
        ++index;
    }
    std::uint64_t whole = bytes / unit;
    // The remainder is below the unit (at most 2^60), so ten of it cannot overflow.
    std::uint64_t tenths = (bytes % unit * 10 + unit / 2) / unit;
    if (tenths == 10) {
        ++whole;
        tenths = 0;
        if (whole == 1024 && index + 1 < kUnits.size()) {  // rounded up into the next unit
            whole = 1;
            ++index;
        }
    }
    std::string text = std::to_string(whole);
    if (tenths != 0) text += "." + std::to_string(tenths);
    return text + " " + kUnits[index];
}

}  // namespace vmr
