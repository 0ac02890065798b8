#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vmr::test {

// A client that writes whatever bytes a test wants, hostile ones included, to a server on
// loopback: plain TCP first, TLS (verified against the test CA) on demand.
class RawTlsClient {
public:
    static constexpr int kQuietLimitMs = 60000;

    // Connects to 127.0.0.1:port from `source` (another loopback address, so one test can act
    // as many peers); throws when the connection cannot be made.
    RawTlsClient(int port, const std::string& source = "127.0.0.1");
    RawTlsClient(RawTlsClient&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), context_(std::move(other.context_)), ssl_(std::move(other.ssl_)) {}
    RawTlsClient& operator=(RawTlsClient&&) = delete;
    RawTlsClient(const RawTlsClient&) = delete;
    ~RawTlsClient();

    struct TlsOptions {
        int max_version = 0;      // e.g. TLS1_2_VERSION; 0: OpenSSL's newest
        std::string tls12_ciphers;  // empty: OpenSSL's defaults
    };
    // The handshake; false when the server refused it or went away.
    bool start_tls(const TlsOptions& options);
    bool start_tls() { return start_tls(TlsOptions{}); }

    // False once the server has closed the connection (or reset it).
    bool send(std::string_view bytes);
    // What the server sends until it closes, `limit` bytes have come or `timeout_ms` passes quietly.
    // The default only keeps a broken test from hanging: far beyond any of the service's own
    // deadlines and waits, so a loaded machine never reaches it; a wait for silence names its own.
    std::string receive(size_t limit = 64 * 1024, int timeout_ms = kQuietLimitMs);
    // One whole HTTP reply (header and Content-Length bytes of body); what came when it is cut short.
    std::string receive_reply(int timeout_ms = kQuietLimitMs);
    // Whether the server has closed the connection; waits up to `timeout_ms` for it to happen.
    bool closed_by_server(int timeout_ms);
    // Drops whatever the server has sent so far, without waiting; false once it has closed.
    bool drop_received();
    // Sends up to `count` TLS 1.3 KeyUpdates, each asking for one back, and drops what comes back;
    // how many went out before the server closed the connection.
    int send_key_updates(int count);
    // Whether the server process's end of this connection sends what it writes at once, without
    // waiting for the acknowledgement of what it sent before (TCP_NODELAY); nothing when that end
    // is not found among the process's descriptors.
    std::optional<bool> server_end_sends_at_once(int server_pid) const;

private:
    struct FreeContext {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    struct FreeSsl {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    int fd_ = -1;
    std::unique_ptr<SSL_CTX, FreeContext> context_;
    std::unique_ptr<SSL, FreeSsl> ssl_;
};

}  // namespace vmr::test
