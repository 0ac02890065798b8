/*
 * Runs OpenSSL over a non-blocking socket through a BIO of its own, one bounded call at a time.
 * attempt() resets the per-call state and enters OpenSSL, which calls back into read_socket and
 * write_socket; these leave notes in the stream's fields that attempt() then uses to turn
 * OpenSSL's result into an Outcome. step() in the header finishes, waits or goes on accordingly.
 */
#include "service/tls/tls_socket_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <new>

namespace vmr::service {

// The BIO between OpenSSL and a TlsSocketStream: its data pointer is the stream.
struct TlsSocketBio {
    static TlsSocketStream& stream(BIO* bio) { return *static_cast<TlsSocketStream*>(BIO_get_data(bio)); }
    static int read(BIO* bio, char* data, int size) { return stream(bio).read_socket(bio, data, size); }
    static int write(BIO* bio, const char* data, int size) { return stream(bio).write_socket(bio, data, size); }
    static long control(BIO* bio, int command, long, void*) {
        switch (command) {
            // Writes go straight to the socket, so there is nothing to flush, but OpenSSL flushes
            // during the handshake and takes 0 for a failure.
            case BIO_CTRL_FLUSH: return 1;
            // Lets OpenSSL tell an end of file from a failed read, as on its own socket BIO.
            case BIO_CTRL_EOF: return stream(bio).peer_closed_ ? 1 : 0;
            default: return 0;
        }
    }
    static int create(BIO* bio) {
        // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
        BIO_set_init(bio, 1);
        return 1;
    }

    struct FreeMethod {
        void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
    };
    // Built on first use and shared by every stream. If building fails, the null stays for later
    // calls too, and the constructor turns it into bad_alloc.
    static BIO_METHOD* method() {
        static const std::unique_ptr<BIO_METHOD, FreeMethod> made = [] {
            std::unique_ptr<BIO_METHOD, FreeMethod> method(
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vm-reimage TLS socket"));
            if (method && (BIO_meth_set_read(method.get(), read) != 1 || BIO_meth_set_write(method.get(), write) != 1 ||
                           BIO_meth_set_ctrl(method.get(), control) != 1 ||
                           BIO_meth_set_create(method.get(), create) != 1))
                method.reset();
            return method;
        }();
        return made.get();
    }
};

TlsSocketStream::TlsSocketStream(boost::asio::ip::tcp::socket socket, SSL_CTX* tls)
    : socket_(std::move(socket)), ssl_(SSL_new(tls)) {
    BIO_METHOD* method = TlsSocketBio::method();
    BIO* bio = ssl_ && method ? BIO_new(method) : nullptr;
    if (!bio) throw std::bad_alloc();
    // Has to precede any handshake or read, since the callbacks dereference this pointer
    // unchecked.
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_.get(), bio, bio);  // one reference for both directions, now the SSL's
    SSL_set_msg_callback(ssl_.get(), count_message);
    SSL_set_msg_callback_arg(ssl_.get(), this);
    SSL_set_accept_state(ssl_.get());
    error_code ignored;
    socket_.non_blocking(true, ignored);
}

void TlsSocketStream::cancel() {
    // socket_.cancel() ends only waits on the socket. A turn posted after go_on is not such a
    // wait; step() stops it because the count it carries no longer matches.
    ++cancels_;
    error_code ignored;
    socket_.cancel(ignored);
}

void TlsSocketStream::close() {
    // From here on the BIO fails before it touches the descriptor.
    open_ = false;
    error_code ignored;
    socket_.close(ignored);
}

// OpenSSL calls this for each protocol message; write_p is 0 for received ones. With a limit of 4,
// the fifth handshake message after the handshake makes read_socket fail.
void TlsSocketStream::count_message(int write_p, int, int content_type, const void*, std::size_t, SSL*, void* arg) {
    auto& stream = *static_cast<TlsSocketStream*>(arg);
    if (!write_p && content_type == SSL3_RT_HANDSHAKE && stream.handshake_done_) ++stream.post_handshake_messages_;
}

int TlsSocketStream::read_socket(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    // Without a retry flag, -1 is a lasting failure to OpenSSL and not a reason to wait.
    if (!open_ || refused_post_handshake_traffic() || size <= 0) return -1;
    if (read_this_turn_ >= kBytesPerTurn) {
        // OpenSSL will report WANT_READ although the socket may still hold data. This flag lets
        // attempt() answer go_on, so the next turn is posted rather than left waiting for
        // readiness.
        turn_used_up_ = true;
        BIO_set_retry_read(bio);
        return -1;
    }
    // The bound is 17408 bytes: after 17000 in this turn, a request for 16384 gets at most 408.
    const std::size_t most = std::min(static_cast<std::size_t>(size), kBytesPerTurn - read_this_turn_);
    ssize_t got;
    do got = ::recv(socket_.native_handle(), data, most, 0);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        read_this_turn_ += static_cast<std::size_t>(got);
        return static_cast<int>(got);
    }
    if (got == 0) {
        peer_closed_ = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
}

int TlsSocketStream::write_socket(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (!open_ || size <= 0) return -1;
    ssize_t sent;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    do sent = ::send(socket_.native_handle(), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
}

TlsSocketStream::Outcome TlsSocketStream::attempt(Op op, void* data, std::size_t size) {
    // SSL_get_error also looks at the thread's error queue, so leftovers from another connection
    // could be taken for this call's failure. errno is zeroed so that the SYSCALL case can tell
    // whether this call set it.
    ERR_clear_error();
    errno = 0;
    read_this_turn_ = 0;
    turn_used_up_ = false;
    std::size_t bytes = 0;
    int result = 0;
    switch (op) {
        case Op::handshake: result = SSL_do_handshake(ssl_.get()); break;
        case Op::read: result = SSL_read_ex(ssl_.get(), data, size, &bytes); break;
        // After a want_write or want_read, OpenSSL expects the same write again; step() repeats it
        // with the same data and size.
        case Op::write: result = SSL_write_ex(ssl_.get(), data, size, &bytes); break;
        case Op::shutdown:
            // 0: our close_notify is out; the peer's is not waited for.
            result = SSL_shutdown(ssl_.get()) >= 0 ? 1 : -1;
            break;
    }
    if (result == 1) {
        // Set only after success, so the handshake's own messages are not counted by
        // count_message.
        if (op == Op::handshake) handshake_done_ = true;
        return {Outcome::done, bytes, {}};
    }
    const int why = SSL_get_error(ssl_.get(), result);
    Outcome outcome{Outcome::failed, 0, {}};
    switch (why) {
        case SSL_ERROR_WANT_READ: outcome.what = turn_used_up_ ? Outcome::go_on : Outcome::want_read; break;
        case SSL_ERROR_WANT_WRITE: outcome.what = Outcome::want_write; break;
        case SSL_ERROR_ZERO_RETURN: outcome.error = boost::asio::error::eof; break;
        case SSL_ERROR_SYSCALL:
            // A closed or reset connection; without an errno the peer went away without close_notify.
            outcome.error = errno ? error_code(errno, boost::system::system_category())
                                  : error_code(boost::asio::ssl::error::stream_truncated);
            break;
        default: {
            const unsigned long code = ERR_get_error();
            outcome.error = code ? error_code(static_cast<int>(code), boost::asio::error::get_ssl_category())
                                 : error_code(boost::asio::ssl::error::stream_truncated);
        }
    }
    ERR_clear_error();
    // OpenSSL saw only a failed read, so the refusal is given its own error here.
    if (outcome.what == Outcome::failed && refused_post_handshake_traffic())
        outcome.error = make_error_code(boost::system::errc::protocol_error);
    // After SSL_ERROR_SSL or SSL_ERROR_SYSCALL OpenSSL must not be called again, not even to shut
    // down: the stream is closed, which also ends the other operation if one is under way.
    if (why == SSL_ERROR_SSL || why == SSL_ERROR_SYSCALL) close();
    return outcome;
}

}  // namespace vmr::service
