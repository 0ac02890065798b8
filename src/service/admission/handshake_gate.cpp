#include "service/admission/handshake_gate.hpp"

#include <algorithm>
#include <utility>

namespace vmr::service {

HandshakeGate::Pace::Pace(Rate rate)
    : spacing_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate.per_second))),
      burst_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((rate.saved - 1) / rate.per_second))) {}

std::optional<HandshakeGate::Clock::duration> HandshakeGate::Pace::take(Clock::time_point now, Clock::duration longest) {
    // A quiet spell saves up no more than the burst: the due time never lags behind now.
    const Clock::time_point due = std::max(now, due_);
    const Clock::time_point start = std::max(now, due - burst_);
    if (start - now > longest) return std::nullopt;
    due_ = due + spacing_;
    return start - now;
}

HandshakeGate::Admission HandshakeGate::admit(bool trusted, Clock::time_point now) {
    Admission admission;
    // The trusted are held to their own rate only: strangers filling the places in flight must
    // not keep a host from its handshake.
    if (!trusted && in_flight_ >= most_in_flight_) return admission;
    const auto wait = (trusted ? trusted_ : strangers_).take(now, longest_wait_);
    if (!wait) return admission;
    admission.turn.reset(new Turn(*this));
    admission.wait = *wait;
    return admission;
}

std::optional<std::size_t> HandshakeGate::count_refusal(Clock::time_point now) { return refusals_.count(now); }

}  // namespace vmr::service
