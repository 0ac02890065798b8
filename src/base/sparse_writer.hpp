#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vmr {

// The size of the blocks that are left as holes when they hold nothing but zeros: the page size,
// and the allocation unit of the file systems that images live on.
inline constexpr std::uint64_t kHoleBlock = 4096;

// Calls write(offset, piece) for each run of `data` (which lands at `offset` of the file) that
// must be written when the blocks of kHoleBlock bytes at multiples of kHoleBlock that hold only
// zeros are left out. The piece of a block that a write covers only in part is judged alone: it
// lies past the file's end, where the file reads as zeros until written, so a piece of zeros
// costs nothing left out, and the block is allocated only if some piece of it is not zero.
template <typename Write>
auto for_each_data_run(std::uint64_t offset, std::string_view data, Write&& write) -> decltype(write(offset, data)) {
    size_t run_start = 0;
    size_t run_end = 0;  // data[run_start, run_end) is waiting to be written
    size_t at = 0;
    while (at < data.size()) {
        const std::uint64_t to_boundary = kHoleBlock - (offset + at) % kHoleBlock;
        const size_t piece = static_cast<size_t>(std::min<std::uint64_t>(to_boundary, data.size() - at));
        const char* p = data.data() + at;
        // The library's comparison, vectorised, against the same bytes one further on.
        const bool zeros = p[0] == 0 && (piece == 1 || std::memcmp(p, p + 1, piece - 1) == 0);
        if (zeros) {
            if (run_end > run_start)
                if (auto written = write(offset + run_start, data.substr(run_start, run_end - run_start)); !written)
                    return written;
            run_start = run_end = at + piece;
        } else {
            run_end = at + piece;
        }
        at += piece;
    }
    if (run_end > run_start) return write(offset + run_start, data.substr(run_start, run_end - run_start));
    return {};
}

// Writes a file from front to back at offsets, starting at its end, and leaves holes for blocks of
// zeros (or, with `holes` false, writes every byte). After each write the file's size is the end
// of what it was given, zeros included, whether or not its last blocks were written.
class SparseWriter {
public:
    // The file open at `fd` (not owned, not opened for appending) is `size` bytes long; `what`
    // names it in errors.
    SparseWriter(int fd, std::uint64_t size, bool holes, std::string what);

    Result<> write(std::string_view data);

    // Where the next write lands: the file's size.
    std::uint64_t size() const { return size_; }

private:
    Result<> write_at(std::uint64_t offset, std::string_view data);

    int fd_;
    std::uint64_t size_;
    bool holes_;
    std::string what_;
};

}  // namespace vmr
