#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vmr {

// What a download must leave free on its file system, which other guests' images may share and
// write to: the larger of a fixed number of bytes and a share of the file system's size.
struct RoomMargin {
    std::uint64_t bytes = std::uint64_t{1} << 30;
    unsigned percent = 2;  // of the file system's size, 0 to 100

    // The margin on a file system of `filesystem_size` bytes.
    std::uint64_t of(std::uint64_t filesystem_size) const;
};

// A margin as a setting writes it: a whole number of bytes, optionally followed by K, M, G or T
// (powers of 1024), or a whole percentage of the file system followed by "%". "0" keeps none.
// The failure says what was expected.
Result<RoomMargin> parse_room_margin(std::string_view text);

// The file system that is to take a download has less room than it needs.
struct RoomShortage {
    std::string directory;    // where the download goes
    std::uint64_t available;  // bytes free there for an ordinary write
    std::uint64_t needed;     // bytes the download still has to add
    std::uint64_t margin = 0;  // bytes that must stay free besides
};

// Whether `needed` more bytes fit into the file system of `directory` and leave `margin` free. A
// file system that cannot be asked counts as roomy: the download then finds out for itself, as it
// always could.
std::optional<RoomShortage> room_shortage(const std::string& directory, std::uint64_t needed,
                                          const RoomMargin& margin);

// The same judgement for a file system of `size` bytes of which `available` are free.
std::optional<RoomShortage> room_shortage_of(const std::string& directory, std::uint64_t available,
                                             std::uint64_t size, std::uint64_t needed, const RoomMargin& margin);

}  // namespace vmr
