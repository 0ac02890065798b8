#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/md5_digest.hpp"
#include "base/result.hpp"

namespace vmr {

struct FileMd5 {
    std::string hex;          // 32 lowercase hexadecimal characters
    double cpu_seconds = 0;   // processor time spent reading and hashing, both threads together
};

// The MD5 of everything readable from `fd` from its current offset on, in large sequential reads
// that run ahead of the hashing on a second thread. Stops early with a failure once `cancel`
// becomes true.
Result<FileMd5> md5_of_file(int fd, const std::atomic<bool>& cancel);

// The file's MD5 as 32 lowercase hexadecimal characters; the failure says why the file could not
// be opened or read to its end. A symbolic link at the path is not followed but refused: the file
// judged is the one that lies at the path. Prints nothing.
Result<std::string> calculate_md5(const std::string& file_path);

// Feeds a digest from an open file, a range at a time, through one reused read buffer: for a
// file that is still being written, where a read must not go past what has been written, and
// where nothing before that changes any more. The file's holes are fed as the zeros they read as,
// without reading them: a read of a hole has the kernel make and clear a page for each 4 KiB,
// which costs as much again as the digest of a raw image's unused part.
class Md5FileFeeder {
public:
    Md5FileFeeder();

    // Feeds the bytes from `offset` up to `end` (to the file's end when there is none) and
    // returns the offset it reached: less than `end` only when the file ended first. Nothing
    // when a read failed or the digest refused the bytes.
    std::optional<std::uint64_t> feed(int file, Md5Digest& digest, std::uint64_t offset,
                                      std::optional<std::uint64_t> end);

private:
    // Feeds zeros for [offset, until) when the file system says the file has a hole there, and
    // learns where the data that follows ends. Returns the offset reached, or nothing on a failure.
    std::optional<std::uint64_t> pass_hole(int file, Md5Digest& digest, std::uint64_t offset,
                                           std::optional<std::uint64_t> end);

    std::unique_ptr<char[]> buffer_;
    std::uint64_t data_end_ = 0;  // the file holds data (or may) from the offset reached up to here
};

}  // namespace vmr
