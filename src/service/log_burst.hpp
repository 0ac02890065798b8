#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace vmr::service {

// Counts events that a crowd can bring by the thousand, so that they cost one log line per burst
// rather than one each. Events of a few kinds may share that line: each kind is counted apart,
// and the line gives every count.
template <std::size_t Kinds = 1>
class LogBurst {
public:
    using Clock = std::chrono::steady_clock;
    using Counts = std::array<std::size_t, Kinds>;

    // Counts an event of `kind`; every so often gives the number of each kind since it last did,
    // for one log line.
    std::optional<Counts> count(std::size_t kind, Clock::time_point now) {
        ++since_log_.at(kind);
        if (last_log_ != Clock::time_point{} && now - last_log_ < kQuiet) return std::nullopt;
        last_log_ = now;
        return std::exchange(since_log_, Counts{});
    }

    // The same for a burst of one kind of event.
    std::optional<std::size_t> count(Clock::time_point now)
        requires(Kinds == 1)
    {
        const auto counts = count(0, now);
        if (!counts) return std::nullopt;
        return (*counts)[0];
    }

private:
    static constexpr std::chrono::seconds kQuiet{10};
    Counts since_log_{};
    Clock::time_point last_log_{};
};

}  // namespace vmr::service
