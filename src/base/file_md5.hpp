#pragma once

#include <atomic>
#include <string>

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

}  // namespace vmr
