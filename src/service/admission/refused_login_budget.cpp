#include "service/admission/refused_login_budget.hpp"

#include <algorithm>

namespace vmr::service {

bool RefusedLoginBudget::take(Clock::time_point now, bool address_has_failures) {
    if (now > last_) {
        left_ = std::min(most_, left_ + std::chrono::duration<double>(now - last_).count() * per_second_);
        last_ = now;
    }
    const double floor = address_has_failures ? kept_for_clean_ : 0;
    if (left_ - floor < 1) return false;
    left_ -= 1;
    return true;
}

void RefusedLoginBudget::give_back() { left_ = std::min(most_, left_ + 1); }

}  // namespace vmr::service
