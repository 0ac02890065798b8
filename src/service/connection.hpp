#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "service/connection_limits.hpp"
#include "service/login_backoff.hpp"
#include "service/request_parser.hpp"
#include "service/service_routes.hpp"

namespace vmr::service {

// What every connection shares; all of it lives on the one serving thread.
struct ServingState {
    const ServiceRoutes& routes;
    LoginBackoff& backoff;
};

// One client connection: TLS handshake, then requests one after another, each under its own
// deadline and limits. Keeps itself alive through its pending operations and closes on the first
// error, timeout or refused request.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, ServingState& state,
               std::unique_ptr<ConnectionLimits::Ticket> ticket, std::string address, std::string peer);

    void start();

private:
    using error_code = boost::beast::error_code;

    void handshake();
    void read_request();
    void on_header(error_code ec);
    void read_body();
    void on_body(error_code ec);
    void answer_after_backoff();
    void answer();
    void refuse(int status);
    void send(std::string text, bool keep_alive);
    void close();
    void log_request(int status, bool timed) const;

    // A connection that has sent nothing yet is only a socket: the TLS stream and its buffers
    // (tens of kilobytes) come when the peer starts its handshake.
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ssl::context& tls_;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> stream_;
    ServingState& state_;
    std::unique_ptr<ConnectionLimits::Ticket> ticket_;
    std::string address_;  // the peer's address alone: back-off and limits go by it
    std::string peer_;     // address and port, for the log
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    boost::asio::steady_timer delay_;
    std::string outgoing_;
    bool first_request_ = true;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace vmr::service
