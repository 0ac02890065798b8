#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace vmr::service {

// The open connections, counted in all and per peer address, and who makes room when the table
// is full. A connection is admitted with a ticket that gives its place back when it goes. When the
// table is full, the oldest connection that has never been answered with a success is closed to
// make room, so strangers holding every place cannot lock out the hosts; only when every place is
// held by a connection that has succeeded (or from a peer over its own limit) is a new one refused.
// Used from the one thread that serves connections.
class ConnectionTable {
public:
    ConnectionTable(std::size_t in_all, std::size_t per_peer) : in_all_(in_all), per_peer_(per_peer) {}

    class Ticket {
    public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // The connection has been answered with a success: it is no longer closed to make room.
        void mark_proven();

    private:
        friend class ConnectionTable;
        using Waiting = std::list<Ticket*>::iterator;
        Ticket(ConnectionTable& table, std::string peer, std::function<void()> close)
            : table_(&table), peer_(std::move(peer)), close_(std::move(close)) {}

        ConnectionTable* table_;  // null once the place is given back
        std::string peer_;
        std::function<void()> close_;
        bool proven_ = false;
        Waiting waiting_;
    };

    enum class Refusal { none, in_all, per_peer };
    struct Admission {
        std::unique_ptr<Ticket> ticket;  // null when refused
        Refusal refusal = Refusal::none;
        bool made_room = false;  // an unproven connection was closed for this one
    };
    // A place for a new connection from `peer`. `close` ends that connection at once (its
    // descriptor closed) should its place be needed for a newer one before it is proven.
    Admission admit(const std::string& peer, std::function<void()> close);

    std::size_t open() const { return open_; }

private:
    void release(Ticket& ticket);

    std::size_t in_all_;
    std::size_t per_peer_;
    std::size_t open_ = 0;
    std::map<std::string, std::size_t> by_peer_;
    std::list<Ticket*> unproven_;  // oldest first
};

}  // namespace vmr::service
