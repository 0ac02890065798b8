#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vmr {

// The file system that is to take a download has less room than it needs.
struct RoomShortage {
    std::string directory;    // where the download goes
    std::uint64_t available;  // bytes free there for an ordinary write
    std::uint64_t needed;     // bytes the download still has to add
};

// Whether `needed` more bytes fit into the file system of `directory`. A file system that cannot
// be asked counts as roomy: the download then finds out for itself, as it always could.
std::optional<RoomShortage> room_shortage(const std::string& directory, std::uint64_t needed);

}  // namespace vmr
