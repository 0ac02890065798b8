/*
 * Turns bytes into text through a sixteen-entry digit table.
 */
#include "base/hex.hpp"

namespace vmr {

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const unsigned char b : bytes) {
        // High half first: 0x3A gives '3', then 'a'.
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

}  // namespace vmr
