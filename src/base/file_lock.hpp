#pragma once

#include <expected>
#include <string>

#include "base/file_descriptor.hpp"

namespace vmr {

// An exclusive lock on a file, held by the kernel for as long as the descriptor stays open: a
// process that dies, however it dies, lets go of it. Two opens of the same file conflict even
// within one process, so a test can hold a lock against the code under test.
class FileLock {
public:
    // Why a lock could not be had. `holder` is what the holder wrote into the file (made
    // visible, bounded), empty when the lock is free but the file could not be used.
    struct Refusal {
        bool held = false;
        std::string holder;
        std::string message;
    };

    // Takes the lock on `path` (created 0600 when missing) without waiting, then writes `holder`
    // into the file so that a refused taker can say who has it.
    static std::expected<FileLock, Refusal> try_take(const std::string& path, const std::string& holder);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

private:
    explicit FileLock(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

}  // namespace vmr
