#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace vmr {

// Keeps a file that is being appended to from filling the page cache: the newest bytes are sent
// to the disk as they come, a window at a time, and pages that are both on the disk and no longer
// needed are dropped from the cache.
//
// A buffered write of tens of gigabytes otherwise leaves the kernel to write it back when memory
// runs short, pushes everything else out of the cache, and leaves gigabytes for the final fsync
// to wait for. Kept to two windows, the file's pages are recycled instead: the next writes get
// pages that were just freed, rather than fresh memory, which costs more than the copy into it
// where memory is fragmented or a virtual machine's free memory has gone back to the hypervisor.
// With a disk slower than the network, the writer waits for the disk here rather than at the end:
// the time until the file is durable is the same.
//
// Nothing here makes the file durable: that is still the fsync's work once the file is complete.
class WriteBehind {
public:
    // How much is sent to the disk at a time; the writer waits for the window before the newest.
    static constexpr std::uint64_t kWindow = 32 * 1024 * 1024;

    // Follows the file open at `fd` (not owned), now `size` bytes long; `what` names it in errors.
    WriteBehind(int fd, std::uint64_t size, std::string what, std::uint64_t window = kWindow);

    // The file now holds `size` bytes, and its first `done_with` bytes will not be read again
    // soon. Starts sending a full window to the disk, waits for the one before it, and drops the
    // pages that are both on the disk and done with. A failure is a write failure: the kernel
    // reports a failed write-back to whoever waits for it first.
    Result<> written(std::uint64_t size, std::uint64_t done_with);

private:
    int fd_;
    std::string what_;
    std::uint64_t window_;
    std::uint64_t sending_from_;  // the window being sent starts here; what is before it is on disk
    std::uint64_t next_window_;   // the first byte not yet sent
    std::uint64_t dropped_ = 0;
};

}  // namespace vmr
