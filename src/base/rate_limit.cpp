#include "base/rate_limit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace vmr {

RateLimit::RateLimit(Clock& clock, std::uint64_t bytes_per_second)
    : clock_(clock),
      rate_(static_cast<double>(bytes_per_second)),
      capacity_(std::max<std::uint64_t>(bytes_per_second / 32, 1)),
      largest_take_(std::max<std::uint64_t>(capacity_ / 2, 1)),
      tokens_(static_cast<double>(capacity_)),
      filled_at_(clock.now()) {}

void RateLimit::refill() {
    const double now = clock_.now();
    // A clock set back gives nothing, rather than a debt.
    if (now > filled_at_)
        tokens_ = std::min(static_cast<double>(capacity_), tokens_ + (now - filled_at_) * rate_);
    filled_at_ = now;
}

std::size_t RateLimit::allow(std::size_t wanted) {
    if (wanted == 0) return 0;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, largest_take_));
    refill();
    if (tokens_ >= static_cast<double>(take)) return take;
    // Whole milliseconds, rounded up: the bucket counts the time that really passed, so the
    // rounding never adds up to a rate above the limit or a lasting shortfall.
    const double seconds = (static_cast<double>(take) - tokens_) / rate_;
    clock_.sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000))));
    refill();
    // A pause may end early (a signal, a clock that rounds): what has come in meanwhile is given,
    // at least one byte, and the debt is carried to the next take.
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(tokens_, 0.0)), 1, take);
}

}  // namespace vmr
