#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace vmr::service {

// Why a file of the service's state could not be read.
struct StateFileProblem {
    std::string message;  // what is wrong with the file, without its name
    // The file can never be replaced as it is (no regular file): the service must not start.
    bool fatal = false;
};

// The whole text of a state file, or nothing when there is none yet. Never waits on what is at
// the path (a FIFO, a device), and refuses a symbolic link, which the next atomic replacement
// would replace by a file rather than follow. A file over `most_bytes` is no state of ours.
std::expected<std::optional<std::string>, StateFileProblem> read_state_file(const std::string& path,
                                                                            std::size_t most_bytes);

}  // namespace vmr::service
