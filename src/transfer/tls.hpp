#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace vmr {

// The client side of TLS: a context with its trust anchors and one stream over a socket.
// Both move-only; they free their OpenSSL objects when destroyed.
class TlsContext {
public:
    // Trust from ca_file, or from the system's store when it is empty. TLS 1.2 at least.
    explicit TlsContext(const std::string& ca_file);
    SSL_CTX* get() const { return ctx_.get(); }

private:
    struct Free {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    std::unique_ptr<SSL_CTX, Free> ctx_;
};

class TlsStream {
public:
    SSL* get() const { return ssl_.get(); }

private:
    struct Free {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    std::unique_ptr<SSL, Free> ssl_;
};

}  // namespace vmr
