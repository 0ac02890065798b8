#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file_descriptor.hpp"
#include "base/result.hpp"

namespace vmr {

enum class SymbolicLinks { follow, refuse };

// What a path that should name a small regular file turned out to hold. Each answer but
// `contents` is one that a caller words in its own way or treats as no file at all.
struct SmallFile {
    enum class Found { contents, nothing, symbolic_link, not_regular_file, too_large };
    Found found = Found::contents;
    std::string contents;    // Found::contents: the whole file
    std::uint64_t size = 0;  // Found::too_large: the file holds at least this many bytes
};

// The whole of the file at `path`, read only when it is a regular file of at most `most_bytes`.
// Opened without blocking and looked at through the descriptor, so a FIFO or a device named by
// mistake can neither hang the caller nor be read without end; a file that grows while it is read
// is bounded by what is buffered, not only by what the descriptor said at first. The failure is
// a system call's: "cannot be read: <the system's text>".
Result<SmallFile> read_small_file(const std::string& path, std::size_t most_bytes, SymbolicLinks links);

// The first bytes of a file, at most as many as were asked for, and how long the whole file is.
struct FileHead {
    std::string bytes;
    std::uint64_t size = 0;
};

// The first `most_bytes` of the regular file at `path` (all of it when it is shorter), opened as
// read_small_file opens it. The failure is a system call's, "is not a regular file", or "is a
// symbolic link" when links are refused.
Result<FileHead> read_file_head(const std::string& path, std::size_t most_bytes, SymbolicLinks links);

// `path` opened for reading, if it is a regular file; the failure says why not ("cannot be read:
// <reason>", "is not a regular file").
Result<FileDescriptor> open_regular_file(const std::string& path);

}  // namespace vmr
