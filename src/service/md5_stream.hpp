#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace vmr::service {

struct Md5Result {
    std::string md5;    // 32 lowercase hexadecimal characters; empty on failure or when cancelled
    std::string error;  // why it failed; empty on success or when cancelled
    double cpu_seconds = 0;  // processor time spent reading and hashing, both threads together
};

// The MD5 of everything readable from `fd` from its current offset on, in large sequential reads
// that run ahead of the hashing on a second thread.
// Stops early, with neither digest nor error, once `cancel` becomes true.
Md5Result md5_of_descriptor(int fd, const std::atomic<bool>& cancel);

}  // namespace vmr::service
