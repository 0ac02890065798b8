#pragma once

#include <chrono>
#include <map>
#include <string>

namespace vmr::service {

// Slows down a peer that keeps failing to log in: each request it sends waits before it is looked
// at (the password check included), longer with every further failure. Used from the one thread
// that serves connections.
class LoginBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // How long a request from `peer` must wait before it is answered.
    std::chrono::milliseconds delay_for(const std::string& peer, Clock::time_point now);
    // Returns true for the failure that starts a burst of back-off, which the caller logs once.
    bool failed(const std::string& peer, Clock::time_point now);
    void succeeded(const std::string& peer);

private:
    struct Record {
        int failures = 0;
        Clock::time_point last_failure;
    };
    void forget_old(Clock::time_point now);

    std::map<std::string, Record> peers_;
    Clock::time_point last_sweep_;
};

}  // namespace vmr::service
