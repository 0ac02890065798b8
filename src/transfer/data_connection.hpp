#pragma once

#include <cstddef>
#include <optional>

#include "transfer/socket.hpp"
#include "transfer/tls.hpp"

namespace vmr {

// An FTP data connection: plain TCP, or TLS over it once protect() ran. Move-only; the TLS
// stream goes before the socket it runs over.
class DataConnection {
public:
    explicit DataConnection(Socket socket) : socket_(std::move(socket)) {}

    int fd() const { return socket_.fd(); }
    // From now on every byte passes through `tls`, a stream over this connection's socket.
    void protect(TlsStream tls) { tls_.emplace(std::move(tls)); }
    // Returns how many bytes arrived, 0 when the server ended the transfer.
    size_t receive(void* buffer, size_t size, int timeout_seconds);
    // Ends the connection; under TLS with a close_notify first, which some servers wait for
    // before they confirm the transfer.
    void close();

private:
    Socket socket_;
    std::optional<TlsStream> tls_;
    bool ended_ = false;  // the TLS stream's end was seen while taking in what had arrived
};

}  // namespace vmr
