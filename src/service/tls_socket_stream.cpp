/*
 * Makes one non-blocking call into OpenSSL at a time, with OpenSSL using the socket's descriptor
 * directly, and reports it as an Outcome. step() in the header completes the operation or waits
 * for the readiness the Outcome names, then calls attempt() again.
 */
#include "service/tls_socket_stream.hpp"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <new>

namespace vmr::service {

TlsSocketStream::TlsSocketStream(boost::asio::ip::tcp::socket socket, SSL_CTX* tls)
    : socket_(std::move(socket)), ssl_(SSL_new(tls)) {
    // SSL_set_fd does not hand over the descriptor: closing it remains the job of socket_.
    if (!ssl_ || SSL_set_fd(ssl_.get(), static_cast<int>(socket_.native_handle())) != 1) throw std::bad_alloc();
    SSL_set_accept_state(ssl_.get());
    error_code ignored;
    // A blocking socket would hold the thread inside OpenSSL instead of giving WANT_READ or
    // WANT_WRITE.
    socket_.non_blocking(true, ignored);
}

void TlsSocketStream::close() {
    error_code ignored;
    socket_.close(ignored);
}

TlsSocketStream::Outcome TlsSocketStream::attempt(Op op, void* data, std::size_t size) {
    // Old entries in the thread's error queue would mislead SSL_get_error, and an old errno would
    // be reported in the SYSCALL case below.
    ERR_clear_error();
    errno = 0;
    std::size_t bytes = 0;
    int result = 0;
    switch (op) {
        case Op::handshake: result = SSL_do_handshake(ssl_.get()); break;
        case Op::read: result = SSL_read_ex(ssl_.get(), data, size, &bytes); break;
        case Op::write: result = SSL_write_ex(ssl_.get(), data, size, &bytes); break;
        case Op::shutdown:
            // 0: our close_notify is out; the peer's is not waited for.
            result = SSL_shutdown(ssl_.get()) >= 0 ? 1 : -1;
            break;
    }
    if (result == 1) return {Outcome::done, bytes, {}};
    const int why = SSL_get_error(ssl_.get(), result);
    Outcome outcome{Outcome::failed, 0, {}};
    switch (why) {
        case SSL_ERROR_WANT_READ: outcome.what = Outcome::want_read; break;
        case SSL_ERROR_WANT_WRITE: outcome.what = Outcome::want_write; break;
        case SSL_ERROR_ZERO_RETURN: outcome.error = boost::asio::error::eof; break;
        case SSL_ERROR_SYSCALL:
            // A closed or reset connection; without an errno the peer went away without close_notify.
            outcome.error = errno ? error_code(errno, boost::system::system_category())
                                  : error_code(boost::asio::ssl::error::stream_truncated);
            break;
        default: {
            // Takes the earliest queued error; with an empty queue the code is 0 and the failure
            // is reported as a truncated stream.
            const unsigned long code = ERR_get_error();
            outcome.error = code ? error_code(static_cast<int>(code), boost::asio::error::get_ssl_category())
                                 : error_code(boost::asio::ssl::error::stream_truncated);
        }
    }
    ERR_clear_error();
    return outcome;
}

}  // namespace vmr::service
