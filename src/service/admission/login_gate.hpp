#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "service/admission/login_backoff.hpp"
#include "service/admission/recent_logins.hpp"
#include "service/admission/refused_login_budget.hpp"
#include "service/admission/verified_credentials.hpp"
#include "service/http/json_reply.hpp"

namespace vmr::service {

// Decides what a whole request's credentials cost before it is answered: nothing when they were
// verified lately, a wait while its address backs off, a password check (with a share of the
// refused logins' budget, unless the address is trusted), or a refusal without a check; and
// learns what each check came to. The one place that knows the defences against password
// guessing, so the connection only acts on its decisions. No I/O of its own: every decision goes
// by the `now` it is given, and nothing is written but the defences' records (a new recent login
// among them, which the recent logins save). Used from the one thread that serves connections.
class LoginGate {
public:
    using Clock = std::chrono::steady_clock;

    // The request is answered: its credentials were accepted.
    struct Accepted {};
    // The request is answered with 401: no credentials, or wrong ones. `backoff_begins`: this
    // failure starts the address's back-off, which is said once.
    struct Denied {
        bool backoff_begins = false;
    };
    // The address backs off: the request waits this long, then is decided again as one that waited.
    struct Wait {
        std::chrono::milliseconds delay;
    };
    // The password is to be checked; what it came to goes to checked(), or the check to unchecked()
    // when there is no room for it.
    struct Check {
        bool took_budget = false;  // a share of the refused logins' budget, given back unless refused
    };
    // The request is answered with this at once, its password unchecked, and its connection closed.
    struct Refused {
        JsonReply reply;
    };
    using Decision = std::variant<Accepted, Denied, Wait, Check, Refused>;

    explicit LoginGate(RecentLogins& recent_logins);

    // A recent login from `address` and no failure since: its handshakes go by the trusted
    // addresses' own rate, not the strangers', and its passwords are checked whatever the budget.
    bool trusted(const std::string& address, Clock::time_point now);

    // What to do with a whole request from `address` with `authorization` (empty: none). One that
    // `waited` out the back-off it was given is not made to wait again.
    Decision decide(const std::string& address, std::string_view authorization, bool waited, Clock::time_point now);
    // What a check came to: Accepted or Denied. It counts even when the request is answered no
    // more: a guesser is not spared its back-off by going away.
    Decision checked(const std::string& address, std::string_view authorization, Check check, bool accepted,
                     Clock::time_point now);
    // A check there was no room for: its share is given back.
    Refused unchecked(Check check);

private:
    RecentLogins& recent_logins_;
    VerifiedCredentials verified_;
    LoginBackoff backoff_;
    RefusedLoginBudget refused_logins_;
};

}  // namespace vmr::service
