/*
 * Judges whether a directory's file system can take a number of further bytes and still keep a
 * reserve free. A setting's text is parsed into a margin, which becomes a byte count only once the
 * file system's size is known. The statvfs query is kept apart from the arithmetic, so the
 * judgement also works on figures handed in.
 */
#include "base/free_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace vmr {

std::uint64_t RoomMargin::of(std::uint64_t filesystem_size) const {
    // Divided first: a share of an exabyte file system must not overflow.
    const std::uint64_t share = filesystem_size / 100 * percent + filesystem_size % 100 * percent / 100;
    // With the defaults, 20 GiB keeps the fixed 1 GiB, while 100 GiB keeps its 2 percent share, 2
    // GiB.
    return std::max(bytes, share);
}

Result<RoomMargin> parse_room_margin(std::string_view text) {
    const auto refused = [&] {
        return fail("a number of bytes with an optional K, M, G or T (such as \"1G\"), or a whole percentage such as "
                    "\"2%\"");
    };
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars takes no leading space or plus sign, and reports a number beyond 64 bits as an
    // error, so these are refused here.
    if (error != std::errc() || end == text.data()) return refused();
    const std::string_view suffix(end, static_cast<size_t>(text.data() + text.size() - end));
    if (suffix == "%") {
        if (number > 100) return refused();
        // The unused field is set to 0, overriding its default, so that it drops out of the
        // maximum in of().
        return RoomMargin{0, static_cast<unsigned>(number)};
    }
    int shift = 0;
    if (suffix.size() > 1) return refused();
    if (!suffix.empty()) {
        switch (suffix.front()) {
            case 'K': shift = 10; break;
            case 'M': shift = 20; break;
            case 'G': shift = 30; break;
            case 'T': shift = 40; break;
            default: return refused();
        }
    }
    // Checked before shifting, which would silently lose high bits: 16777215T passes, 16777216T
    // would be 2^64 and is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() >> shift)) return refused();
    return RoomMargin{number << shift, 0};
}

std::optional<RoomShortage> room_shortage_of(const std::string& directory, std::uint64_t available,
                                             std::uint64_t size, std::uint64_t needed, const RoomMargin& margin) {
    const std::uint64_t keep = margin.of(size);
    // The first test keeps the unsigned subtraction from wrapping, and subtracting avoids a sum of
    // needed and keep that could overflow. An exact fit passes: 10 available, 7 needed, 3 kept.
    if (available >= needed && available - needed >= keep) return std::nullopt;
    return RoomShortage{directory, available, needed, keep};
}

std::optional<RoomShortage> room_shortage(const std::string& directory, std::uint64_t needed,
                                          const RoomMargin& margin) {
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) return std::nullopt;
    // What df calls available: the blocks kept for root are not counted on, as the operator's own
    // look at df would not count them either.
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    const std::uint64_t size = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
    return room_shortage_of(directory, available, size, needed, margin);
}

}  // namespace vmr
