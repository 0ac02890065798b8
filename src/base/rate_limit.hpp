#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"

namespace vmr {

// Holds a stream of bytes to an average rate on the run's clock: a token bucket that fills at the
// rate and holds a thirty-second part of a second's worth, so that over any second or longer at
// most a thirty-second part more than the rate passes, and a pause of the sender is not made up
// for with a burst later. A take is at most half the bucket: a pause that ends late (they all do,
// by a little) then still counts in full, and the rate is not undershot.
class RateLimit {
public:
    // `bytes_per_second` > 0; the bucket starts full.
    RateLimit(Clock& clock, std::uint64_t bytes_per_second);

    // How many of the `wanted` bytes may be taken now (at least 1 when `wanted` is); waits on the
    // clock first while the bucket holds less than that.
    std::size_t allow(std::size_t wanted);
    // `count` bytes were taken: at most what allow() last gave.
    void took(std::size_t count) { tokens_ -= static_cast<double>(count); }

    std::uint64_t bucket_size() const { return capacity_; }

private:
    void refill();

    Clock& clock_;
    double rate_;
    std::uint64_t capacity_;
    std::uint64_t largest_take_;
    double tokens_;
    double filled_at_;
};

}  // namespace vmr
