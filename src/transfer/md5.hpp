#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/md5_digest.hpp"

namespace vmr {

// The MD5 digest of the whole file as 32 lowercase hexadecimal characters; nothing when the
// file cannot be opened or read to its end. Streams the file; prints nothing.
std::optional<std::string> calculate_md5(const std::string& file_path);

// Feeds a digest from an open file, a range at a time, through one reused read buffer.
class Md5FileFeeder {
public:
    Md5FileFeeder();

    // Feeds the bytes from `offset` up to `end` (to the file's end when there is none) and
    // returns the offset it reached: less than `end` only when the file ended first. Nothing
    // when a read failed or the digest refused the bytes.
    std::optional<std::uint64_t> feed(int file, Md5Digest& digest, std::uint64_t offset,
                                      std::optional<std::uint64_t> end);

private:
    std::unique_ptr<char[]> buffer_;
};

}  // namespace vmr
