/*
 * Runs the client side of TLS through OpenSSL on a non-blocking descriptor. The handshake, writing
 * and reading share one pattern: try the OpenSSL call, pass its result to wait, which sleeps until
 * the socket is ready or throws, then try again. SSL_get_error judges a result by the thread's
 * error queue as well, so the queue is emptied before each try, and no OpenSSL call that could
 * change it may come between the try and wait.
 */
#include "transfer/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error_text.hpp"
#include "transfer/ftp_error.hpp"
#include "transfer/socket.hpp"

namespace vmr {
bool is_ip_literal(const std::string& text) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

TlsContext::TlsContext(const std::string& ca_file) : ctx_(SSL_CTX_new(TLS_client_method())) {
    if (!ctx_) throw FtpError("TLS: " + openssl_error_text("cannot make a context"));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx_.get())
                                       : SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr);
    if (loaded != 1)
        throw FtpError("cannot load the trusted certificates" + (ca_file.empty() ? std::string() : " from " + ca_file) +
                       ": " + openssl_error_text("unknown error"));
}

TlsStream TlsStream::connect(const TlsContext& context, int fd, const std::string& server, int timeout_seconds,
                             SSL_SESSION* resume) {
    ERR_clear_error();
    SSL* raw = SSL_new(context.get());
    if (!raw) throw FtpError("TLS: " + openssl_error_text("cannot make a connection object"));
    TlsStream stream(raw, fd);
    SSL* ssl = stream.ssl_.get();
    bool named = false;
    if (is_ip_literal(server)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set_tlsext_host_name(ssl, server.c_str()) == 1 && SSL_set1_host(ssl, server.c_str()) == 1;
    }
    // Must stop here: with no name set, the handshake would accept a trusted certificate issued
    // for another server.
    if (!named) throw FtpError("TLS: cannot check the certificate against " + server + ": " + openssl_error_text("bad name"));
    if (SSL_set_fd(ssl, fd) != 1) throw FtpError("TLS: " + openssl_error_text("cannot attach the socket"));
    if (resume && SSL_set_session(ssl, resume) != 1)
        throw FtpError("TLS: " + openssl_error_text("cannot offer the session to resume"));

    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(ssl);
        if (result == 1) return stream;
        const long verify = SSL_get_verify_result(ssl);
        // Looked at before wait, whose general TLS error would not say why the certificate was
        // rejected. While the handshake is merely waiting for data, the result is still X509_V_OK.
        if (verify != X509_V_OK)
            throw FtpError("TLS handshake with " + server + " failed: certificate verify failed: " +
                           X509_verify_cert_error_string(verify));
        stream.wait(result, timeout_seconds, "TLS handshake");
    }
}

void TlsStream::wait(int result, int timeout_seconds, const char* what) {
    const int error = SSL_get_error(ssl_.get(), result);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            wait_for(fd_, POLLIN, timeout_seconds, what);
            return;
        case SSL_ERROR_WANT_WRITE:
            wait_for(fd_, POLLOUT, timeout_seconds, what);
            return;
        case SSL_ERROR_SYSCALL:
            if (errno == EINTR) return;
            // With an empty queue errno decides: a value gives the system's text, 0 means the peer
            // went away without an error. That is why reads and writes set errno to 0 first.
            if (ERR_peek_error() == 0)
                throw FtpError(errno != 0 ? errno_text(what) : std::string(what) + ": connection closed", true);
            break;
        case SSL_ERROR_ZERO_RETURN:
            throw FtpError(std::string(what) + ": connection closed", true);
        default:
            break;
    }
    throw FtpError(std::string(what) + ": " + openssl_error_text("TLS error " + std::to_string(error)));
}

void TlsStream::write(const void* data, size_t size, int timeout_seconds) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ERR_clear_error();
        errno = 0;
        size_t written = 0;
        const int result = SSL_write_ex(ssl_.get(), bytes, size, &written);
        if (result == 1) {
            // Both move only on success, so a retry after wait passes the same buffer and length,
            // as OpenSSL requires.
            bytes += written;
            size -= written;
        } else {
            wait(result, timeout_seconds, "send");
        }
    }
}

std::optional<size_t> TlsStream::read_once(void* buffer, size_t size, int& result) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    result = SSL_read_ex(ssl_.get(), buffer, size, &got);
    if (result == 1) return got;
    const int error = SSL_get_error(ssl_.get(), result);
    // A peer that closes the TCP connection without close_notify has ended it all the same:
    // nothing on a control connection depends on telling the two apart, and a data connection
    // cut short is caught by its size and checksum.
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // An end without close_notify shows up in one of two ways, depending on the OpenSSL version: a
    // system-call error with nothing recorded, or the reason tested next.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return 0;
    if (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;
    }
    return std::nullopt;
}

size_t TlsStream::read(void* buffer, size_t size, int timeout_seconds) {
    for (;;) {
        int result = 0;
        // Read before waiting: OpenSSL may hold decrypted bytes that poll cannot see. A 16384-byte
        // record read into 4096 bytes leaves 12288 inside.
        if (auto got = read_once(buffer, size, result)) return *got;
        wait(result, timeout_seconds, "receive");
    }
}

std::optional<size_t> TlsStream::read_ready(void* buffer, size_t size) {
    int result = 0;
    if (auto got = read_once(buffer, size, result)) return got;
    const int error = SSL_get_error(ssl_.get(), result);
    // Sorted out before wait, which would poll with a time-out of 0 and throw for data that has
    // just not come yet.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return std::nullopt;
    wait(result, 0, "receive");  // throws, unless the call was interrupted
    return std::nullopt;
}

void TlsStream::notify_close() {
    if (!ssl_) return;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    // The outcome is ignored; clearing keeps a failure from lingering in the thread's queue.
    ERR_clear_error();
}

}  // namespace vmr
