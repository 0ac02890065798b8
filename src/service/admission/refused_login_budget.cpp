/*
 * A token bucket, refilled by elapsed time at each take() and capped at most_.
 */
#include "service/admission/refused_login_budget.hpp"

#include <algorithm>

namespace vmr::service {

bool RefusedLoginBudget::take(Clock::time_point now, bool address_logged_in) {
    if (now > last_) {
        left_ = std::min(most_, left_ + std::chrono::duration<double>(now - last_).count() * per_second_);
        last_ = now;
    }
    const double floor = address_logged_in ? 0 : kept_for_logged_in_;
    // With 3.5 left and 3 kept, a stranger is refused (0.5 < 1); a known address leaves 2.5.
    if (left_ - floor < 1) return false;
    left_ -= 1;
    return true;
}

void RefusedLoginBudget::give_back() { left_ = std::min(most_, left_ + 1); }

}  // namespace vmr::service
