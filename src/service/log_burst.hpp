#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace vmr::service {

// Counts events of one kind that a crowd can bring by the thousand, so that they cost one log
// line per burst rather than one each.
class LogBurst {
public:
    using Clock = std::chrono::steady_clock;

    // Counts an event; every so often gives the number since it last did, for one log line.
    std::optional<std::size_t> count(Clock::time_point now) {
        ++since_log_;
        if (last_log_ != Clock::time_point{} && now - last_log_ < kQuiet) return std::nullopt;
        last_log_ = now;
        return std::exchange(since_log_, 0);
    }

private:
    static constexpr std::chrono::seconds kQuiet{10};
    std::size_t since_log_ = 0;
    Clock::time_point last_log_{};
};

}  // namespace vmr::service
