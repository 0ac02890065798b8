#pragma once

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace vmr::service {

// A TLS server connection on which OpenSSL reads and writes the socket itself, driven by the
// socket's readiness. Asio's own TLS stream keeps two record-sized buffers of its own and a BIO
// pair of as much again for as long as the connection lives; here the only buffers are
// OpenSSL's, which it releases whenever they are empty (SSL_MODE_RELEASE_BUFFERS), so a
// connection that waits holds none. An asynchronous stream as Beast expects one: one read and
// one write may be under way at a time, each completed through the executor, never inline.
class TlsSocketStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using error_code = boost::system::error_code;

    // `socket` must be open; `tls` is the server's context.
    TlsSocketStream(boost::asio::ip::tcp::socket socket, SSL_CTX* tls);

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // Closes the descriptor; operations under way end with an error.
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
                step(Op::read, first.data(), first.size(), std::move(handler), false);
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
                step(Op::write, const_cast<void*>(first.data()), first.size(), std::move(handler), false);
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
                step(op, nullptr, 0, [h = std::move(handler)](error_code ec, std::size_t) mutable { h(ec); }, false);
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
    // become readable or writable, or failed.
    struct Outcome {
        enum { done, want_read, want_write, failed } what;
        std::size_t bytes = 0;
        error_code error;
    };
    Outcome attempt(Op op, void* data, std::size_t size);

    template <class Handler>
    void step(Op op, void* data, std::size_t size, Handler handler, bool from_completion) {
        Outcome outcome = size == 0 && (op == Op::read || op == Op::write) ? Outcome{Outcome::done, 0, {}} : attempt(op, data, size);
        if (outcome.what == Outcome::want_read || outcome.what == Outcome::want_write) {
            const auto wait = outcome.what == Outcome::want_read ? boost::asio::socket_base::wait_read
                                                                 : boost::asio::socket_base::wait_write;
            socket_.async_wait(wait, [this, op, data, size, handler = std::move(handler)](error_code ec) mutable {
                if (ec) return finish(op, std::move(handler), ec, 0, true);
                step(op, data, size, std::move(handler), true);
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

    struct FreeSsl {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<SSL, FreeSsl> ssl_;
    std::string gathered_;  // a gathered write while it is under way
};

}  // namespace vmr::service
