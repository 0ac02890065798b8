#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "service/connection_table.hpp"
#include "service/handshake_gate.hpp"
#include "service/json_reply.hpp"
#include "service/keep_alive_quota.hpp"
#include "service/login_backoff.hpp"
#include "service/password_checks.hpp"
#include "service/refused_login_budget.hpp"
#include "service/request_parser.hpp"
#include "service/service_routes.hpp"
#include "service/tls_socket_stream.hpp"
#include "service/verified_credentials.hpp"

namespace vmr::service {

// What every connection shares; all of it but the password checks lives on the one serving thread.
struct ServingState {
    const ServiceRoutes& routes;
    LoginBackoff& backoff;
    RefusedLoginBudget& refused_logins;
    HandshakeGate& handshakes;
    VerifiedCredentials& verified;
    PasswordChecks& password_checks;
};

// One client connection: TLS handshake, then requests one after another, one at a time, each
// under its own deadline and limits. Keeps itself alive through its pending operations and closes
// on the first error, timeout or refused request.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, ServingState& state,
               std::string address, std::string peer);

    // Starts serving once the connection has its place in the table.
    void start(std::unique_ptr<ConnectionTable::Ticket> ticket);
    // Closes the connection's descriptor at once; its pending operations end with an error.
    void abandon();

private:
    using error_code = boost::beast::error_code;
    enum class Then { read_next, close, drain_then_close };

    void take_turn();
    void handshake();
    void read_request();
    void on_header(error_code ec);
    void read_body();
    void on_body(error_code ec);
    void wait_out_backoff();
    void watch_while_waiting();
    void authenticate();
    void answer(bool accepted);
    void refuse(boost::beast::http::status status);
    void send(JsonReply reply, Then then);
    void drain();
    void close();
    // Closes the connection unless what follows ends within `limit`.
    void expires_after(std::chrono::steady_clock::duration limit);
    void log_request(unsigned status, bool timed) const;

    // A connection that has sent nothing yet is only a socket: the TLS state comes when the peer
    // starts its handshake, and its buffers only while data passes.
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ssl::context& tls_;
    std::optional<TlsSocketStream> stream_;
    ServingState& state_;
    std::unique_ptr<ConnectionTable::Ticket> ticket_;
    std::unique_ptr<HandshakeGate::Turn> turn_;  // while the handshake waits or is under way
    std::string address_;  // the peer's address alone: back-off and limits go by it
    std::string peer_;     // address and port, for the log
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    boost::asio::steady_timer delay_;
    boost::asio::steady_timer deadline_;  // for the step under way once the stream is there
    std::string continue_;  // the interim 100 reply while it is written
    JsonReply reply_;       // the reply while it is written
    KeepAliveQuota quota_;
    bool first_request_ = true;
    bool made_to_wait_ = false;  // the request waited out a login back-off
    bool waiting_ = false;       // ... and is waiting now
    bool budget_taken_ = false;  // its password check took a share of the refused logins' budget
    std::size_t drained_ = 0;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace vmr::service
