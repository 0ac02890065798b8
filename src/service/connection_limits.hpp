#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace vmr::service {

// Counts open connections in all and per peer address. A connection is admitted with a ticket
// that gives its place back when it goes; beyond a limit it is refused at once. Used from the
// one thread that serves connections.
class ConnectionLimits {
public:
    ConnectionLimits(std::size_t in_all, std::size_t per_peer) : in_all_(in_all), per_peer_(per_peer) {}

    class Ticket {
    public:
        Ticket(ConnectionLimits& limits, std::string peer) : limits_(&limits), peer_(std::move(peer)) {}
        ~Ticket();
        Ticket(Ticket&& other) noexcept : limits_(other.limits_), peer_(std::move(other.peer_)) { other.limits_ = nullptr; }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;

    private:
        ConnectionLimits* limits_;
        std::string peer_;
    };

    enum class Refusal { none, in_all, per_peer };
    // A ticket for a new connection from `peer`, or why there is none.
    std::unique_ptr<Ticket> admit(const std::string& peer, Refusal& refusal);

    std::size_t open() const { return open_; }

private:
    void release(const std::string& peer);

    std::size_t in_all_;
    std::size_t per_peer_;
    std::size_t open_ = 0;
    std::map<std::string, std::size_t> by_peer_;
};

}  // namespace vmr::service
