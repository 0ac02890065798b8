#include "service/admission/login_gate.hpp"

#include "service/http/http_limits.hpp"

namespace vmr::service {

namespace http = boost::beast::http;

LoginGate::LoginGate(RecentLogins& recent_logins)
    : recent_logins_(recent_logins),
      backoff_(recent_logins),
      refused_logins_(limits::kRefusedLoginsPerSecond, limits::kRefusedLoginsSaved, limits::kRefusedLoginsKeptForLoggedIn) {}

bool LoginGate::trusted(const std::string& address, Clock::time_point now) { return backoff_.trusted(address, now); }

LoginGate::Decision LoginGate::decide(const std::string& address, std::string_view authorization, bool waited,
                                      Clock::time_point now) {
    // Credentials verified lately cost no wait, and a stranger sharing the address cannot know
    // them: a host behind the same NAT as a guesser is not slowed by its failures. The wait is
    // bounded by the back-off's own cap.
    if (!waited && !verified_.contains(authorization, now)) {
        const auto delay = backoff_.delay_for(address, now);
        if (delay.count() != 0) return Wait{delay};
    }
    if (authorization.empty()) return checked(address, authorization, Check{}, false, now);
    // Asked again: another connection may have verified them while this one waited.
    if (verified_.contains(authorization, now)) return checked(address, authorization, Check{}, true, now);
    Check check;
    if (!backoff_.trusted(address, now)) {
        // Only an address that logged in lately may take the last shares: a guesser on a fresh
        // address each time has no failures to tell it from a host, but it has no login either.
        if (!refused_logins_.take(now, recent_logins_.contains(address, now)))
            return Refused{busy_reply("too many failed logins lately", limits::kRefusedLoginRetryAfterSeconds,
                                      http::status::too_many_requests)};
        check.took_budget = true;
    }
    return check;
}

LoginGate::Decision LoginGate::checked(const std::string& address, std::string_view authorization, Check check,
                                       bool accepted, Clock::time_point now) {
    if (!accepted) return Denied{backoff_.failed(address, now)};
    verified_.add(authorization, now);
    backoff_.succeeded(address, now);
    if (check.took_budget) refused_logins_.give_back();
    return Accepted{};
}

LoginGate::Refused LoginGate::unchecked(Check check) {
    if (check.took_budget) refused_logins_.give_back();
    return Refused{busy_reply("too many password checks waiting", limits::kPasswordCheckRetryAfterSeconds)};
}

}  // namespace vmr::service
