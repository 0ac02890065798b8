#pragma once

#include <chrono>

namespace vmr::service {

// How many logins may be refused per second across all peers. The per-address back-off cannot
// slow a crowd spread over many addresses, and each refusal costs a password hash: once this
// budget is spent, a stranger's password is not checked at all until the budget has grown back.
// A check takes its share before it runs (so checks under way count) and gives it back when
// the password was right. Used from the one thread that serves connections.
class RefusedLoginBudget {
public:
    using Clock = std::chrono::steady_clock;

    RefusedLoginBudget(double per_second, double most_saved) : per_second_(per_second), most_(most_saved), left_(most_saved) {}

    // Takes one refusal from the budget for a password about to be checked; false, taking
    // nothing, when the budget is spent.
    bool take(Clock::time_point now);
    // The password checked was right: the refusal taken for it did not happen.
    void give_back();

private:
    double per_second_;
    double most_;
    double left_;
    Clock::time_point last_{};
};

}  // namespace vmr::service
