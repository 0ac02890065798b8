/*
 * Decides whether another attempt follows and after how long.
 */
#include "transfer/download_retries.hpp"

namespace vmr {

std::optional<int> DownloadRetries::after_failed_attempt(bool brought_bytes) {
    if (brought_bytes) retry_ = 0;
    if (retry_ >= allowed_) return std::nullopt;
    int wait = kFirstWaitSeconds;
    // Waits run 1, 2, 4 up to 32, then 64 is cut to 60; stopping there prevents overflow.
    for (int i = 0; i < retry_ && wait < kLongestWaitSeconds; ++i) wait *= 2;
    ++retry_;
    return wait < kLongestWaitSeconds ? wait : kLongestWaitSeconds;
}

}  // namespace vmr
