#include "base/write_behind.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/error_text.hpp"

namespace vmr {

WriteBehind::WriteBehind(int fd, std::uint64_t size, std::string what, std::uint64_t window)
    : fd_(fd), what_(std::move(what)), window_(window), sending_from_(size), next_window_(size) {}

Result<> WriteBehind::written(std::uint64_t size, std::uint64_t done_with) {
    if (size - next_window_ < window_) return {};
    // The window sent last time is on its way; waiting for it now gives the disk a window's time.
    // (There is none the first time, and a length of 0 would mean "to the end of the file".)
    if (next_window_ > sending_from_ &&
        ::sync_file_range(fd_, static_cast<off_t>(sending_from_), static_cast<off_t>(next_window_ - sending_from_),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return fail(errno_text(what_));
    if (::sync_file_range(fd_, static_cast<off_t>(next_window_), static_cast<off_t>(size - next_window_),
                          SYNC_FILE_RANGE_WRITE) != 0)
        return fail(errno_text(what_));
    sending_from_ = next_window_;
    next_window_ = size;

    // Only clean pages are dropped; any that were written to since stay, and nothing is lost.
    const std::uint64_t drop_until = std::min(sending_from_, done_with);
    if (drop_until > dropped_) {
        const int advised = ::posix_fadvise(fd_, static_cast<off_t>(dropped_), static_cast<off_t>(drop_until - dropped_),
                                            POSIX_FADV_DONTNEED);
        if (advised != 0) return fail(errno_text(what_, advised));
        dropped_ = drop_until;
    }
    return {};
}

}  // namespace vmr
