#include "service/admission/handshake_gate.hpp"

#include <algorithm>
#include <utility>

namespace vmr::service {

HandshakeGate::Admission HandshakeGate::admit(bool trusted, Clock::time_point now) {
    Admission admission;
    if (trusted) {
        admission.turn.reset(new Turn(*this));
        return admission;
    }
    const Clock::time_point start = std::max(now, next_start_);
    if (in_flight_ >= most_in_flight_ || start - now > longest_wait_) return admission;
    next_start_ = start + spacing_;
    admission.turn.reset(new Turn(*this));
    admission.wait = start - now;
    return admission;
}

std::optional<std::size_t> HandshakeGate::count_refusal(Clock::time_point now) { return refusals_.count(now); }

}  // namespace vmr::service
