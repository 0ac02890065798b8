#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>

#include "base/file_descriptor.hpp"

namespace vmr {

// Waits until fd is ready for `events` (poll flags); a time-out or a poll failure throws FtpError
// whose message starts with `what`.
void wait_for(int fd, short events, int timeout_seconds, const char* what);

// A connected TCP socket. Move-only, as the descriptor it owns.
// Every wait is bounded by the time-out given to it; failures throw FtpError.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}

    // Resolves host (IPv4 and IPv6 alike) and tries its addresses in turn until one accepts.
    static Socket connect_host(const std::string& host, int port, int timeout_seconds);
    // Connects to the address of `peer` (its port is ignored) on `port`.
    static Socket connect_peer(const sockaddr_storage& peer, int port, int timeout_seconds);

    // Sends each write at once rather than holding small ones back until earlier data is
    // acknowledged (Nagle's algorithm).
    void send_without_delay();
    // Sends all of it.
    void send_all(const void* data, size_t size, int timeout_seconds);
    // Waits for data; returns how many bytes arrived, 0 when the peer closed the connection.
    size_t receive(void* buffer, size_t size, int timeout_seconds);

    int fd() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }
    void close() { fd_.close(); }
    sockaddr_storage peer_address() const;

private:
    FileDescriptor fd_;
};

}  // namespace vmr
