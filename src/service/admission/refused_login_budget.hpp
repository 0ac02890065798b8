#pragma once

#include <chrono>

namespace vmr::service {

// How many logins may be refused per second across all peers. The per-address back-off cannot
// slow a crowd spread over many addresses, and each refusal costs a password hash: once this
// budget is spent, a stranger's password is not checked at all until the budget has grown back.
// The last few shares are kept for addresses with no failures counted: a crowd whose every
// address has failed lately spends the rest among itself, and a host asking with the right
// password from a clean address is still checked, whatever the crowd does. The overall rate and
// burst stay those of the one budget.
// A check takes its share before it runs (so checks under way count) and gives it back when
// the password was right. Used from the one thread that serves connections.
class RefusedLoginBudget {
public:
    using Clock = std::chrono::steady_clock;

    RefusedLoginBudget(double per_second, double most_saved, double kept_for_clean)
        : per_second_(per_second), most_(most_saved), kept_for_clean_(kept_for_clean), left_(most_saved) {}

    // Takes one refusal from the budget for a password about to be checked, from an address with
    // failures counted or without; false, taking nothing, when the budget is spent for it.
    bool take(Clock::time_point now, bool address_has_failures);
    // The password checked was right, or was never checked: the refusal taken for it did not happen.
    void give_back();

private:
    double per_second_;
    double most_;
    double kept_for_clean_;
    double left_;
    Clock::time_point last_{};
};

}  // namespace vmr::service
