#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "service/log_burst.hpp"

namespace vmr::service {

// Decides when a connection may start its TLS handshake. Answering a ClientHello costs the
// service a key exchange and a signature, and a peer can replay a canned one for free, so
// handshakes from strangers are spaced out to a rate; one that would have to wait too long, or
// that would make too many handshakes under way, is refused. Trusted addresses (a recent login,
// no failure since) are never held back (the per-peer connection limit bounds them). Used from the one thread that
// serves connections.
class HandshakeGate {
public:
    using Clock = std::chrono::steady_clock;

    HandshakeGate(std::size_t most_in_flight, double strangers_per_second, Clock::duration longest_wait)
        : most_in_flight_(most_in_flight),
          spacing_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / strangers_per_second))),
          longest_wait_(longest_wait) {}

    // A handshake waiting or under way; its place is given back when it goes.
    class Turn {
    public:
        ~Turn() { --gate_.in_flight_; }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        friend class HandshakeGate;
        explicit Turn(HandshakeGate& gate) : gate_(gate) { ++gate_.in_flight_; }
        HandshakeGate& gate_;
    };

    struct Admission {
        std::unique_ptr<Turn> turn;  // null when refused
        Clock::duration wait{};      // how long to wait before the handshake starts
    };
    Admission admit(bool trusted, Clock::time_point now);

    // Counts a refusal; every so often gives the number of refusals since it last did, for one
    // log line per burst.
    std::optional<std::size_t> count_refusal(Clock::time_point now);

    std::size_t in_flight() const { return in_flight_; }

private:
    std::size_t most_in_flight_;
    Clock::duration spacing_;
    Clock::duration longest_wait_;
    std::size_t in_flight_ = 0;
    Clock::time_point next_start_{};  // when the next stranger's handshake may start
    LogBurst<> refusals_;
};

}  // namespace vmr::service
