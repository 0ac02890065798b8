#include "base/read_link.hpp"

#include <limits.h>
#include <unistd.h>

#include <vector>

namespace vmr {

std::optional<std::string> read_link(int dir, const std::string& name) {
    // One byte more than a link may hold, so a text cut short is told from one that fits.
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace vmr
