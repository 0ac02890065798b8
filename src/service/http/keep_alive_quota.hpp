#pragma once

#include <chrono>

namespace vmr::service {

// How long a connection may be kept alive: for so many requests and so long since it was
// opened, whatever it sends. A peer that keeps its connection busy with cheap requests then
// has to open a new one, and so to pass the handshake's bounds again.
class KeepAliveQuota {
public:
    using Clock = std::chrono::steady_clock;

    KeepAliveQuota(int most_requests, Clock::duration lifetime, Clock::time_point opened)
        : left_(most_requests), ends_(opened + lifetime) {}

    // Counts a request answered at `now`; whether the connection may wait for another.
    bool answered(Clock::time_point now) { return --left_ > 0 && now < ends_; }

private:
    int left_;
    Clock::time_point ends_;
};

}  // namespace vmr::service
