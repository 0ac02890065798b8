#include "service/tls/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/error_text.hpp"

namespace vmr::service {
namespace {

// TLS 1.2 only with forward secrecy and authenticated encryption; TLS 1.3's own suites are all of
// that kind, so OpenSSL's list for it stays.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

Result<boost::asio::ssl::context> make_tls_context(const ServiceSettings& settings) {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    SSL_CTX* ctx = tls.native_handle();
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1)
        return fail("cannot set up TLS: " + openssl_error_text("unknown TLS error"));
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Thousands of idle connections must not each hold TLS buffers of tens of kilobytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1)
        return fail("key 'cert_file': cannot load certificate " + settings.cert_file + ": " +
                    openssl_error_text("unknown TLS error"));
    if (SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail("key 'key_file': cannot load private key " + settings.key_file + ": " +
                    openssl_error_text("unknown TLS error"));
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fail("key 'key_file': " + settings.key_file + " does not belong to certificate " + settings.cert_file);
    return tls;
}

}  // namespace vmr::service
