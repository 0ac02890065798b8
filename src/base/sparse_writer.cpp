#include "base/sparse_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/error_text.hpp"

namespace vmr {

SparseWriter::SparseWriter(int fd, std::uint64_t size, bool holes, std::string what)
    : fd_(fd), size_(size), holes_(holes), what_(std::move(what)) {}

Result<> SparseWriter::write_at(std::uint64_t offset, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(what_));
        }
        if (n == 0) return fail(errno_text(what_, ENOSPC));
        data.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<> SparseWriter::write(std::string_view data) {
    if (data.empty()) return {};
    const std::uint64_t end = size_ + data.size();
    std::uint64_t written_end = size_;
    auto write_run = [&](std::uint64_t offset, std::string_view run) -> Result<> {
        written_end = offset + run.size();
        return write_at(offset, run);
    };
    Result<> written = holes_ ? for_each_data_run(size_, data, write_run) : write_run(size_, data);
    if (!written) return written;
    // The zeros at the end were left out: the size says they are there, and a resumed download
    // goes on after them. Only ever growing, so nothing written is cut.
    if (written_end < end && ::ftruncate(fd_, static_cast<off_t>(end)) != 0) return fail(errno_text(what_));
    size_ = end;
    return {};
}

}  // namespace vmr
