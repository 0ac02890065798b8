#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace vmr::service {

// A TLS server connection whose records go straight between OpenSSL and the socket, driven by the
// socket's readiness. Asio's own TLS stream keeps two record-sized buffers of its own and a BIO
// pair of as much again for as long as the connection lives; here the only buffers are
// OpenSSL's, which it releases whenever they are empty (SSL_MODE_RELEASE_BUFFERS), so a
// connection that waits holds none. An asynchronous stream as Beast expects one: one read and
// one write may be under way at a time, each completed through the executor, never inline.
//
// OpenSSL reaches the socket only through a BIO of this stream, which
// - hands it at most kBytesPerTurn per call into OpenSSL, then makes it stop and lets the event
//   loop run before the operation goes on: a peer streaming records that carry no data for us
//   (KeyUpdates, say) cannot keep the serving thread inside one SSL_read;
// - fails once the peer has sent more than kMostPostHandshakeMessages handshake messages after
//   the handshake: nothing the service expects needs more than a few;
// - fails once the stream is closed, so nothing OpenSSL still holds can reach whichever
//   connection gets the descriptor number next.
// Once closed, by close() or by a fatal TLS or socket error, every operation completes with an
// error without calling into OpenSSL (a fatal error forbids even SSL_shutdown).
class TlsSocketStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using error_code = boost::system::error_code;

    static constexpr std::size_t kBytesPerTurn = 17 * 1024;  // one full record with its framing
    static constexpr int kMostPostHandshakeMessages = 4;

    // `socket` must be open; `tls` is the server's context. Throws std::bad_alloc when OpenSSL
    // cannot make its state.
    TlsSocketStream(boost::asio::ip::tcp::socket socket, SSL_CTX* tls);
    // OpenSSL and the BIO point at this object.
    TlsSocketStream(const TlsSocketStream&) = delete;
    TlsSocketStream& operator=(const TlsSocketStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    bool is_open() const { return open_; }
    // Whether the peer was cut off for sending too many post-handshake messages.
    bool refused_post_handshake_traffic() const { return post_handshake_messages_ > kMostPostHandshakeMessages; }
    int post_handshake_messages() const { return post_handshake_messages_; }

    // Ends the operations under way with operation_aborted; the stream stays usable.
    void cancel();
    // Closes the descriptor. Operations under way end with operation_aborted, later ones with
    // bad_descriptor; OpenSSL is not called again.
    void close();

    template <class Token>
    auto async_handshake(Token&& token) {
        return async_without_data(Op::handshake, std::forward<Token>(token));
    }

    // Sends close_notify without waiting for the peer's.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return async_without_data(Op::shutdown, std::forward<Token>(token));
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                const boost::asio::mutable_buffer first = first_of<boost::asio::mutable_buffer>(buffers);
                step(Op::read, first.data(), first.size(), std::move(handler), false, cancels_);
            },
            token, buffers);
    }

    // Several buffers (a reply's header and body) are gathered into one record of at most 16 KiB.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                boost::asio::const_buffer first = first_of<boost::asio::const_buffer>(buffers);
                if (first.size() < boost::asio::buffer_size(buffers) && first.size() < kGathered) {
                    gathered_.resize(std::min(kGathered, boost::asio::buffer_size(buffers)));
                    boost::asio::buffer_copy(boost::asio::buffer(gathered_), buffers);
                    first = boost::asio::buffer(gathered_);
                }
                step(Op::write, const_cast<void*>(first.data()), first.size(), std::move(handler), false, cancels_);
            },
            token, buffers);
    }

private:
    enum class Op { handshake, read, write, shutdown };
    static constexpr std::size_t kGathered = 16 * 1024;

    template <class Token>
    auto async_without_data(Op op, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this, op](auto handler) {
                step(op, nullptr, 0, [h = std::move(handler)](error_code ec, std::size_t) mutable { h(ec); }, false,
                     cancels_);
            },
            token);
    }

    template <class Buffer, class Buffers>
    static Buffer first_of(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (Buffer(*it).size() > 0) return Buffer(*it);
        return Buffer();
    }

    // What one call into OpenSSL came to: done (with the bytes moved), waiting for the socket to
    // become readable or writable, stopped at this turn's bound with more to do at once, or failed.
    struct Outcome {
        enum { done, want_read, want_write, go_on, failed } what;
        std::size_t bytes = 0;
        error_code error;
    };
    Outcome attempt(Op op, void* data, std::size_t size);

    // One turn of an operation: `cancels` is the count of cancel() calls when it started.
    template <class Handler>
    void step(Op op, void* data, std::size_t size, Handler handler, bool from_completion, std::uint64_t cancels) {
        Outcome outcome;
        if (!open_)
            outcome = {Outcome::failed, 0, from_completion ? boost::asio::error::operation_aborted
                                                           : boost::asio::error::bad_descriptor};
        else if (cancels != cancels_)
            outcome = {Outcome::failed, 0, boost::asio::error::operation_aborted};
        else if (size == 0 && (op == Op::read || op == Op::write))
            outcome = {Outcome::done, 0, {}};
        else
            outcome = attempt(op, data, size);
        if (outcome.what == Outcome::go_on) {
            boost::asio::post(socket_.get_executor(),
                              [this, op, data, size, handler = std::move(handler), cancels]() mutable {
                                  step(op, data, size, std::move(handler), true, cancels);
                              });
            return;
        }
        if (outcome.what == Outcome::want_read || outcome.what == Outcome::want_write) {
            const auto wait = outcome.what == Outcome::want_read ? boost::asio::socket_base::wait_read
                                                                 : boost::asio::socket_base::wait_write;
            socket_.async_wait(wait, [this, op, data, size, handler = std::move(handler), cancels](error_code ec) mutable {
                if (ec) return finish(op, std::move(handler), ec, 0, true);
                step(op, data, size, std::move(handler), true, cancels);
            });
            return;
        }
        finish(op, std::move(handler), outcome.error, outcome.bytes, from_completion);
    }

    template <class Handler>
    void finish(Op op, Handler handler, error_code ec, std::size_t bytes, bool from_completion) {
        if (op == Op::write && !gathered_.empty()) {
            gathered_.clear();
            gathered_.shrink_to_fit();
        }
        if (from_completion) return handler(ec, bytes);
        boost::asio::post(socket_.get_executor(),
                          [handler = std::move(handler), ec, bytes]() mutable { handler(ec, bytes); });
    }

    // The BIO's side: OpenSSL reads and writes the socket through these.
    friend struct TlsSocketBio;
    int read_socket(BIO* bio, char* data, int size);
    int write_socket(BIO* bio, const char* data, int size);
    static void count_message(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl,
                              void* arg);

    struct FreeSsl {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<SSL, FreeSsl> ssl_;
    std::string gathered_;  // a gathered write while it is under way
    bool open_ = true;
    bool handshake_done_ = false;
    bool peer_closed_ = false;          // the socket read its end of file
    std::size_t read_this_turn_ = 0;    // bytes the BIO handed OpenSSL in the current call
    bool turn_used_up_ = false;         // ... and it stopped OpenSSL at kBytesPerTurn
    int post_handshake_messages_ = 0;
    std::uint64_t cancels_ = 0;
};

}  // namespace vmr::service
