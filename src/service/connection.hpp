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

#include "service/admission/connection_table.hpp"
#include "service/admission/handshake_gate.hpp"
#include "service/admission/login_backoff.hpp"
#include "service/admission/password_checks.hpp"
#include "service/admission/refused_login_budget.hpp"
#include "service/admission/verified_credentials.hpp"
#include "service/http/json_reply.hpp"
#include "service/http/keep_alive_quota.hpp"
#include "service/http/request_parser.hpp"
#include "service/http/step_deadline.hpp"
#include "service/service_routes.hpp"
#include "service/tls/tls_socket_stream.hpp"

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
// on the first error, timeout or refused request. Lives and dies on the serving thread.
//
//   admitted ──first byte, turn at the handshake gate──▶ handshaking ──▶ reading ◀──────────┐
//   reading ──whole request──▶ checking (login back-off, password check) ──▶ answering ──────┘
//   reading ──refused──▶ answering ──▶ draining ──▶ closing       answering ──last──▶ closing
//   any state ──error, deadline, eviction──▶ closed
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, ServingState& state,
               std::string address, std::string peer);

    // Starts serving once the connection has its place in the table.
    void start(std::unique_ptr<ConnectionTable::Ticket> ticket);
    // Closes the connection at once, without a word to the peer: the table needs its place.
    void abandon();

private:
    using error_code = boost::beast::error_code;

    // Where the connection is; each completion first makes sure it is still where it started.
    enum class State {
        admitted,     // a socket with its place in the table: waits for the first byte, then its turn
        handshaking,  // the TLS handshake is under way
        reading,      // a request's header and body are read
        checking,     // the request is whole: it waits out a login back-off, then its password is checked
        answering,    // the reply, or an interim 100 Continue, is written
        draining,     // after a refusal, what the peer still sends is read and dropped
        closing,      // our TLS close_notify is written
        closed,       // the descriptor is closed: whatever completes now is dropped
    };
    // What follows a reply.
    enum class Then { read_next, shut_down, drain };

    bool in(State state) const { return current_ == state; }
    void take_turn();
    void handshake();
    void read_request();
    void on_header(error_code ec);
    void read_body();
    void on_body(error_code ec);
    void check();
    void watch_while_waiting();
    void authenticate();
    void on_checked(bool accepted);
    void refuse(boost::beast::http::status status);
    void send(JsonReply reply, Then then);
    void drain();
    void drain_some();
    // Writes our close_notify, giving a peer that does not read it a moment, then closes.
    void shut_down_tls();
    // Closes the descriptor (through the stream once there is one) and gives the place back.
    void close();
    // The step now under way must end within `limit`, or the connection is closed.
    void step_deadline(std::chrono::steady_clock::duration limit);
    void log_request(unsigned status, bool timed) const;

    State current_ = State::admitted;
    const boost::asio::ip::tcp::socket::executor_type executor_;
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
    StepDeadline deadline_;           // for the step under way
    boost::asio::steady_timer pause_;  // the waits the service itself imposes: the gate's turn, a back-off
    std::string continue_;  // the interim 100 reply while it is written
    JsonReply reply_;       // the reply while it is written
    KeepAliveQuota quota_;
    bool first_request_ = true;
    bool made_to_wait_ = false;  // the request waited out a login back-off
    bool backoff_over_ = false;  // ... and that wait has ended
    bool budget_taken_ = false;  // its password check took a share of the refused logins' budget
    std::size_t drained_ = 0;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace vmr::service
