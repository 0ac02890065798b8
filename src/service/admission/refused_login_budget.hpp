#pragma once

#include <chrono>

namespace vmr::service {

// How many logins may be refused per second across all peers. The per-address back-off cannot
// slow a crowd spread over many addresses, and each refusal costs a password hash: once this
// budget is spent, a stranger's password is not checked at all until the budget has grown back.
// The last few shares are kept for addresses that logged in lately: a crowd spends the rest among
// itself, however many fresh addresses it guesses from, and a host whose address logged in before
// (trusted no more since a failure from there, a guesser behind its NAT, say) is still checked,
// whatever the crowd does. The overall rate and burst stay those of the one budget.
// A check takes its share before it runs (so checks under way count) and gives it back when
// the password was right. Used from the one thread that serves connections.
class RefusedLoginBudget {
public:
    using Clock = std::chrono::steady_clock;

    RefusedLoginBudget(double per_second, double most_saved, double kept_for_logged_in)
        : per_second_(per_second), most_(most_saved), kept_for_logged_in_(kept_for_logged_in), left_(most_saved) {}

    // Takes one refusal from the budget for a password about to be checked, from an address that
    // logged in lately or not; false, taking nothing, when the budget is spent for it.
    bool take(Clock::time_point now, bool address_logged_in);
    // The password checked was right, or was never checked: the refusal taken for it did not happen.
    void give_back();

private:
    double per_second_;
    double most_;
    double kept_for_logged_in_;
    double left_;
    Clock::time_point last_{};
};

}  // namespace vmr::service
