#include "service/admission/login_backoff.hpp"

#include <algorithm>
#include <iterator>

#include "service/http/http_limits.hpp"

namespace vmr::service {

bool LoginBackoff::forget(Record& record, Clock::time_point now) {
    if (record.failures > 0 && now - record.last_failure >= limits::kLoginFailuresForgottenAfter) record.failures = 0;
    return record.failures == 0;
}

void LoginBackoff::forget_old(Clock::time_point now) {
    // A sweep now and then keeps the table as small as the set of recently failing peers.
    if (now - last_sweep_ < limits::kLoginFailuresForgottenAfter) return;
    last_sweep_ = now;
    for (auto it = peers_.begin(); it != peers_.end();) it = forget(it->second, now) ? peers_.erase(it) : std::next(it);
}

std::chrono::milliseconds LoginBackoff::delay_for(const std::string& peer, Clock::time_point now) {
    forget_old(now);
    const auto found = peers_.find(peer);
    if (found == peers_.end()) return {};
    if (forget(found->second, now)) {
        peers_.erase(found);
        return {};
    }
    const int beyond = found->second.failures - limits::kFreeLoginFailures;
    if (beyond < 0) return {};
    const auto delay = limits::kFirstLoginDelay * (1LL << std::min(beyond, 16));
    return std::min<std::chrono::milliseconds>(delay, limits::kLongestLoginDelay);
}

bool LoginBackoff::failed(const std::string& peer, Clock::time_point now) {
    forget_old(now);
    Record& record = peers_[peer];
    forget(record, now);
    record.last_failure = now;
    return ++record.failures == limits::kFreeLoginFailures;
}

void LoginBackoff::succeeded(const std::string& peer, Clock::time_point now) {
    forget_old(now);
    // The wall clock only dates the entry in the state file; every decision goes by `now`.
    recent_logins_.logged_in(peer, now, RecentLogins::WallClock::now());
}

bool LoginBackoff::has_failures(const std::string& peer, Clock::time_point now) {
    const auto found = peers_.find(peer);
    if (found == peers_.end()) return false;
    if (!forget(found->second, now)) return true;
    peers_.erase(found);
    return false;
}

bool LoginBackoff::trusted(const std::string& peer, Clock::time_point now) {
    return recent_logins_.contains(peer, now) && !has_failures(peer, now);
}

}  // namespace vmr::service
