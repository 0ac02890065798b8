#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vmr {

// The client side of TLS: a context with its trust anchors and one stream over a socket.
// Both move-only; they free their OpenSSL objects when destroyed. Failures throw FtpError.
class TlsContext {
public:
    // Trust from ca_file, or from the system's store when it is empty. Peers are always
    // verified; TLS 1.2 is the oldest version offered.
    explicit TlsContext(const std::string& ca_file);
    SSL_CTX* get() const { return ctx_.get(); }

private:
    struct Free {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    std::unique_ptr<SSL_CTX, Free> ctx_;
};

// A TLS session that a later connection to the same server may resume. Empty when there is none.
struct TlsSessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using TlsSession = std::unique_ptr<SSL_SESSION, TlsSessionFree>;

// TLS over a connected non-blocking socket that someone else owns and keeps open longer.
class TlsStream {
public:
    // Runs the client handshake. `server` is the name or address that the caller was given:
    // a host name goes out as the server name and is matched against the certificate's DNS
    // names; an IP address is matched against its IP address entries and never sent as a name.
    // With `resume`, the handshake offers that session; the certificate is verified all the same.
    static TlsStream connect(const TlsContext& context, int fd, const std::string& server, int timeout_seconds,
                             SSL_SESSION* resume = nullptr);

    // The session as it stands now. Under TLS 1.3 the server sends its tickets after the
    // handshake, so what this gives becomes resumable only once a read has taken them in.
    TlsSession session() const { return TlsSession(SSL_get1_session(ssl_.get())); }

    // Sends all of it.
    void write(const void* data, size_t size, int timeout_seconds);
    // Returns how many bytes arrived, 0 when the peer ended the connection.
    size_t read(void* buffer, size_t size, int timeout_seconds);
    // The same without waiting: nothing when no whole record has arrived yet.
    std::optional<size_t> read_ready(void* buffer, size_t size);
    // Sends close_notify if it can go out at once; never waits for the peer's.
    void notify_close();

private:
    struct Free {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    explicit TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

    // One SSL_read: the bytes read, 0 at the end of the connection, nothing otherwise, with
    // `result` for wait().
    std::optional<size_t> read_once(void* buffer, size_t size, int& result);
    // Waits as OpenSSL asks after `result`; throws for anything that is not a wait.
    void wait(int result, int timeout_seconds, const char* what);

    std::unique_ptr<SSL, Free> ssl_;
    int fd_ = -1;
};

// Whether text is an IPv4 or IPv6 address literal rather than a host name.
bool is_ip_literal(const std::string& text);

}  // namespace vmr
