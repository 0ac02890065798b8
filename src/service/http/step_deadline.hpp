#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace vmr::service {

// The deadline of the step a connection is in. Re-arming or disarming a timer cannot recall an
// expiry whose handler is already queued, so each arming has a number of its own and an expiry
// acts only while its arming is still the current one: a request whose last byte came in the
// same poll as its deadline is not cut afterwards. The timer is a parameter for the tests.
template <class Timer>
class BasicStepDeadline {
public:
    explicit BasicStepDeadline(Timer timer) : timer_(std::move(timer)) {}

    // From now on the step must end within `limit`; otherwise `expired` runs, as long as `owner`
    // (who holds this deadline) is still there. The expiry does not keep the owner alive.
    template <class Owner, class Expired>
    void arm(typename Timer::duration limit, const std::shared_ptr<Owner>& owner, Expired expired) {
        const std::uint64_t arming = ++armings_;
        timer_.expires_after(limit);
        timer_.async_wait([this, arming, weak = std::weak_ptr<Owner>(owner),
                           expired = std::move(expired)](const boost::system::error_code& ec) mutable {
            if (ec) return;
            const auto alive = weak.lock();
            if (!alive || arming != armings_) return;
            expired();
        });
    }

    // No step under way: no expiry acts until the next arm().
    void disarm() {
        ++armings_;
        timer_.cancel();
    }

private:
    Timer timer_;
    std::uint64_t armings_ = 0;
};

using StepDeadline = BasicStepDeadline<boost::asio::steady_timer>;

}  // namespace vmr::service
