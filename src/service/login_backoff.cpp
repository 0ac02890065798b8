/*
 * Keeps a failure count per peer and turns it into a wait that doubles with each further failure,
 * up to a ceiling. A success drops the peer's record, and so does enough time without a failure.
 */
#include "service/login_backoff.hpp"

#include <algorithm>

#include "service/http_limits.hpp"

namespace vmr::service {

void LoginBackoff::forget_old(Clock::time_point now) {
    // A sweep now and then keeps the table as small as the set of recently failing peers.
    if (now - last_sweep_ < limits::kLoginFailuresForgottenAfter) return;
    last_sweep_ = now;
    std::erase_if(peers_, [&](const auto& item) {
        return now - item.second.last_failure >= limits::kLoginFailuresForgottenAfter;
    });
}

std::chrono::milliseconds LoginBackoff::delay_for(const std::string& peer, Clock::time_point now) {
    forget_old(now);
    const auto found = peers_.find(peer);
    if (found == peers_.end()) return {};
    const Record& record = found->second;
    // Sweeps run at most once per forgetting period, so a record past its age can still be in the
    // table and is checked here too.
    if (now - record.last_failure >= limits::kLoginFailuresForgottenAfter) {
        peers_.erase(found);
        return {};
    }
    const int beyond = record.failures - limits::kFreeLoginFailures;
    if (beyond < 0) return {};
    // The failure numbered kFreeLoginFailures already costs one kFirstLoginDelay; three failures
    // later it is 8 times that. Capping the shift at 16 bounds the product before the ceiling
    // applies.
    const auto delay = limits::kFirstLoginDelay * (1LL << std::min(beyond, 16));
    return std::min<std::chrono::milliseconds>(delay, limits::kLongestLoginDelay);
}

bool LoginBackoff::failed(const std::string& peer, Clock::time_point now) {
    forget_old(now);
    Record& record = peers_[peer];
    if (now - record.last_failure >= limits::kLoginFailuresForgottenAfter) record.failures = 0;
    record.last_failure = now;
    return ++record.failures == limits::kFreeLoginFailures;
}

void LoginBackoff::succeeded(const std::string& peer) { peers_.erase(peer); }

}  // namespace vmr::service
