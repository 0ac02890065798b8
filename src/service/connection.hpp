#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "service/admission/connection_table.hpp"
#include "service/admission/handshake_gate.hpp"
#include "service/admission/login_gate.hpp"
#include "service/admission/password_checks.hpp"
#include "service/http/json_reply.hpp"
#include "service/http/keep_alive_quota.hpp"
#include "service/http/request_parser.hpp"
#include "service/http/step_deadline.hpp"
#include "service/metrics/service_metrics.hpp"
#include "service/service_routes.hpp"
#include "service/tls/tls_socket_stream.hpp"

namespace vmr::service {

// What every connection shares; all of it but the password checks lives on the one serving thread.
struct ServingState {
    const ServiceRoutes& routes;
    LoginGate& logins;
    HandshakeGate& handshakes;
    PasswordChecks& password_checks;
    ServiceMetrics& metrics;
};

// One client connection: TLS handshake, then requests one after another, one at a time, each
// under its own deadline and limits. Does the I/O alone: the gates decide when it may shake hands
// and what a request's credentials cost, the routes what it is answered. Keeps itself alive
// through its pending operations and closes on the first error, timeout or refused request.
// Lives and dies on the serving thread.
//
//   admitted ──first byte, a turn at the handshake gate──▶ (awaiting its turn ──▶) handshaking
//   handshaking ──▶ reading ──whole request, the login gate──▶ answering ──▶ reading (kept alive)
//   the login gate ──wait──▶ backing off ──▶ the login gate again ──check──▶ checking ──▶ answering
//   reading ──refused──▶ answering ──▶ draining ──▶ closing       answering ──last──▶ closing
//   any state ──error, deadline, eviction──▶ closed
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, ServingState& shared,
               std::string address, std::string peer);

    // Starts serving once the connection has its place in the table.
    void start(std::unique_ptr<ConnectionTable::Ticket> ticket);
    // Closes the connection at once, without a word to the peer: the table needs its place.
    void abandon();

private:
    using error_code = boost::beast::error_code;
    using Turn = std::unique_ptr<HandshakeGate::Turn>;

    // Where the connection is, with what matters there alone; each completion first makes sure
    // the connection is still where it started.
    struct Admitted {};  // a socket with its place in the table: waits for the first byte
    struct AwaitingTurn {
        Turn turn;  // the gate's, held through the wait it set
    };
    struct Handshaking {
        Turn turn;
    };
    struct Reading {};  // a request's header and body are read
    // The whole request waits out its address's login back-off; what the peer sends meanwhile
    // is read and dropped.
    struct BackingOff {
        bool over = false;  // the wait has ended: the read watching the peer is being cut short
        std::size_t dropped = 0;
    };
    struct Checking {  // the request's password is checked on the pool
        bool waited;   // it backed off first
    };
    struct Answering {};  // the reply, or an interim 100 Continue, is written
    struct Draining {     // after a refusal, what the peer still sends is read and dropped
        std::size_t dropped = 0;
    };
    struct Closing {};  // our TLS close_notify is written
    struct Closed {};   // the descriptor is closed: whatever completes now is dropped
    using State = std::variant<Admitted, AwaitingTurn, Handshaking, Reading, BackingOff, Checking, Answering,
                               Draining, Closing, Closed>;
    // What follows a reply.
    enum class Then { read_next, shut_down, drain };

    template <class S>
    bool in() const {
        return std::holds_alternative<S>(state_);
    }
    template <class S>
    S* where() {
        return std::get_if<S>(&state_);
    }
    void take_turn();
    void handshake(Turn turn);
    // `limit`: for the header of the first request, or for the wait for the next one.
    void read_request(std::chrono::steady_clock::duration limit);
    void on_header(error_code ec);
    void read_body();
    void on_body(error_code ec);
    void on_request();
    // Asks the login gate about the whole request, and acts on what it says.
    void pass_login_gate(bool waited);
    void act_on(LoginGate::Decision decision, bool waited);
    void back_off(std::chrono::milliseconds delay);
    void watch_while_waiting();
    void check_password(LoginGate::Check check, bool waited);
    void on_checked(LoginGate::Check check, bool accepted);
    void log_backoff_begins(const LoginGate::Decision& decision) const;
    // Counts what the login gate decided: a refused login, a back-off, a request refused unchecked.
    void count(const LoginGate::Decision& decision) const;
    void answer(bool accepted, bool waited);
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

    State state_;
    const boost::asio::ip::tcp::socket::executor_type executor_;
    // A connection that has sent nothing yet is only a socket: the TLS state comes when the peer
    // starts its handshake, and its buffers only while data passes.
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ssl::context& tls_;
    std::optional<TlsSocketStream> stream_;
    ServingState& shared_;
    std::unique_ptr<ConnectionTable::Ticket> ticket_;
    std::string address_;  // the peer's address alone: back-off and limits go by it
    std::string peer_;     // address and port, for the log
    // What the reads and writes under way use, whichever state the connection has moved on to.
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;  // the request under way, its header read or being read
    std::string continue_;  // the interim 100 reply while it is written
    JsonReply reply_;       // the reply while it is written
    StepDeadline deadline_;           // for the step under way
    boost::asio::steady_timer pause_;  // the waits the service itself imposes: the gate's turn, a back-off
    KeepAliveQuota quota_;
    std::chrono::steady_clock::time_point request_started_;  // its header read: the log's duration
};

}  // namespace vmr::service
