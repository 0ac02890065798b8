#pragma once

#include <chrono>
#include <map>
#include <string>

#include "service/admission/recent_logins.hpp"

namespace vmr::service {

// Slows down a peer that keeps failing to log in: each request it sends waits before it is looked
// at (the password check included), longer with every further failure. A successful login from
// the same address does not clear its failures, since an attacker may share that address with a
// host (behind one NAT); they are forgotten only after a quiet spell. An address that logged in
// lately (a recent login, kept across restarts) and has no failures counted is trusted: its
// passwords are checked even when the budget of refused logins is spent. Used from the one thread
// that serves connections.
class LoginBackoff {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginBackoff(RecentLogins& recent_logins) : recent_logins_(recent_logins) {}

    // How long a request from `peer` must wait before it is answered.
    std::chrono::milliseconds delay_for(const std::string& peer, Clock::time_point now);
    // Returns true for the failure that starts a burst of back-off, which the caller logs once.
    bool failed(const std::string& peer, Clock::time_point now);
    void succeeded(const std::string& peer, Clock::time_point now);
    // Whether `peer` has failed lately: such an address is trusted no more.
    bool has_failures(const std::string& peer, Clock::time_point now);
    // Whether `peer` logged in lately and has no failures counted.
    bool trusted(const std::string& peer, Clock::time_point now);

private:
    struct Record {
        int failures = 0;
        Clock::time_point last_failure;
    };
    // Forgets failures after the quiet spell; true when nothing is left worth keeping.
    static bool forget(Record& record, Clock::time_point now);
    void forget_old(Clock::time_point now);

    RecentLogins& recent_logins_;
    std::map<std::string, Record> peers_;
    Clock::time_point last_sweep_;
};

}  // namespace vmr::service
