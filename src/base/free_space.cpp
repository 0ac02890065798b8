#include "base/free_space.hpp"

#include <sys/statvfs.h>

namespace vmr {

std::optional<RoomShortage> room_shortage(const std::string& directory, std::uint64_t needed) {
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) return std::nullopt;
    // What df calls available: the blocks kept for root are not counted on, as the operator's own
    // look at df would not count them either.
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    if (available >= needed) return std::nullopt;
    return RoomShortage{directory, available, needed};
}

}  // namespace vmr
