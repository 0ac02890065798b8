#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "service/log_burst.hpp"

namespace vmr::service {

// Decides when a connection may start its TLS handshake. Answering a ClientHello costs the
// service a key exchange and a signature, and a peer can replay a canned one for free, so
// handshakes are spaced out to a rate; one that would have to wait too long is refused. Strangers
// share one rate, and are also refused beyond so many handshakes under way. Trusted addresses (a
// recent login, no failure since) have a rate of their own, with a store saved up for a burst, so
// that strangers never hold them back and yet a flood from behind a trusted address (a host's
// NAT) cannot take the serving thread either. Used from the one thread that serves connections.
class HandshakeGate {
public:
    using Clock = std::chrono::steady_clock;

    struct Rate {
        double per_second;
        double saved;  // started at once, beyond the rate, after a quiet spell (1: none)
    };

    HandshakeGate(std::size_t most_in_flight, double strangers_per_second, Clock::duration longest_wait,
                  Rate trusted)
        : most_in_flight_(most_in_flight), longest_wait_(longest_wait), strangers_(Rate{strangers_per_second, 1}),
          trusted_(trusted) {}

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
    // Starts spaced by a rate, the first `saved` of a burst at once (the time each start is due
    // runs ahead of `now` by the spacing; up to saved - 1 spacings ahead, a start need not wait).
    class Pace {
    public:
        explicit Pace(Rate rate);
        // How long the next start waits, taking it; nothing, taking nothing, when longer than `longest`.
        std::optional<Clock::duration> take(Clock::time_point now, Clock::duration longest);

    private:
        Clock::duration spacing_;
        Clock::duration burst_;
        Clock::time_point due_{};
    };

    std::size_t most_in_flight_;
    Clock::duration longest_wait_;
    std::size_t in_flight_ = 0;
    Pace strangers_;
    Pace trusted_;
    LogBurst<> refusals_;
};

}  // namespace vmr::service
