#include "service/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include "service/http/http_limits.hpp"
#include "service/service_log.hpp"

namespace vmr::service {
namespace {

namespace http = boost::beast::http;

// A request the peer sent but that is no HTTP; a peer that closed or cut its message short is not one.
bool is_malformed(const boost::beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The status that refuses a request the parser stopped at, or nothing when the peer went away,
// fell silent or broke TLS. An overflowing buffer means long headers while they are read, a long
// body after.
std::optional<http::status> refusal_for(const boost::beast::error_code& ec, bool in_body, bool request_line_seen) {
    if (ec == http::error::body_limit || (in_body && ec == http::error::buffer_overflow))
        return http::status::payload_too_large;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return request_line_seen ? http::status::request_header_fields_too_large : http::status::uri_too_long;
    if (is_malformed(ec)) return http::status::bad_request;
    return std::nullopt;
}

// Logged for a request whose peer closed the connection before it was answered.
constexpr unsigned kPeerWentAway = 499;

}  // namespace

Connection::Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, ServingState& shared,
                       std::string address, std::string peer)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      tls_(tls),
      shared_(shared),
      address_(std::move(address)),
      peer_(std::move(peer)),
      buffer_(limits::kReadBuffer),
      deadline_(boost::asio::steady_timer(executor_)),
      pause_(executor_),
      quota_(limits::kRequestsPerConnection, limits::kConnectionLifetime, std::chrono::steady_clock::now()) {}

void Connection::start(std::unique_ptr<ConnectionTable::Ticket> ticket) {
    ticket_ = std::move(ticket);
    step_deadline(limits::kHandshakeDeadline);
    socket_.async_wait(boost::asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
        if (ec || !self->in<Admitted>()) return;
        self->deadline_.disarm();
        self->take_turn();
    });
}

void Connection::take_turn() {
    const auto now = std::chrono::steady_clock::now();
    auto admission = shared_.handshakes.admit(shared_.logins.trusted(address_, now), now);
    if (!admission.turn) {
        shared_.metrics.refused(Defence::handshake_gate);
        if (const auto refused = shared_.handshakes.count_refusal(now))
            log_line(peer_ + ": TLS handshake refused, " + std::to_string(shared_.handshakes.in_flight()) +
                     " waiting or under way (" + std::to_string(*refused) + " refused since the last such line)");
        return close();
    }
    if (admission.wait == HandshakeGate::Clock::duration::zero()) return handshake(std::move(admission.turn));
    state_ = AwaitingTurn{std::move(admission.turn)};
    // The gate bounds this wait itself.
    pause_.expires_after(admission.wait);
    pause_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec) return;
        if (AwaitingTurn* awaiting = self->where<AwaitingTurn>()) self->handshake(std::move(awaiting->turn));
    });
}

void Connection::abandon() { close(); }

void Connection::close() {
    if (in<Closed>()) return;
    // The handshake's turn, if it still holds one, goes with the state.
    state_ = Closed{};
    if (stream_ && stream_->refused_post_handshake_traffic()) {
        shared_.metrics.refused(Defence::post_handshake_messages);
        log_line(peer_ + ": " + std::to_string(stream_->post_handshake_messages()) +
                 " TLS handshake messages after the handshake (key updates or the like); connection closed");
    }
    deadline_.disarm();
    pause_.cancel();
    if (stream_)
        stream_->close();
    else {
        error_code ignored;
        socket_.close(ignored);
    }
    // The place is free at once; the object goes when its last pending operation has ended.
    ticket_.reset();
}

void Connection::step_deadline(std::chrono::steady_clock::duration limit) {
    deadline_.arm(limit, shared_from_this(), [this] {
        // A peer that never answers our close_notify is no peer held off.
        if (!in<Closing>()) shared_.metrics.refused(Defence::deadline);
        close();
    });
}

void Connection::handshake(Turn turn) {
    state_ = Handshaking{std::move(turn)};
    try {
        stream_.emplace(std::move(socket_), tls_.native_handle());
    } catch (const std::bad_alloc&) {
        log_line(peer_ + ": no memory for the TLS state; connection closed");
        return close();
    }
    step_deadline(limits::kHandshakeDeadline);
    stream_->async_handshake([self = shared_from_this()](error_code ec) {
        if (!self->in<Handshaking>()) return;
        if (ec) return self->close();
        // Reading gives the turn back.
        self->read_request(limits::kHeaderDeadline);
    });
}

void Connection::read_request(std::chrono::steady_clock::duration limit) {
    state_ = Reading{};
    parser_.emplace();
    // A kept-alive connection mostly waits: it holds no read buffer while nothing is in it.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    step_deadline(limit);
    http::async_read_header(*stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->on_header(ec); });
}

void Connection::on_header(error_code ec) {
    if (!in<Reading>()) return;
    request_started_ = std::chrono::steady_clock::now();
    if (ec) {
        if (const auto status = refusal_for(ec, false, parser_->request_line_seen())) return refuse(*status);
        return close();
    }
    const HttpRequest& request = parser_->request();
    if (!request.expect.empty()) {
        if (!boost::beast::iequals(request.expect, "100-continue")) return refuse(http::status::expectation_failed);
        // Said only once the declared length has passed the limit, so a refused body is never invited.
        if (!parser_->is_done()) {
            state_ = Answering{};
            continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
            step_deadline(limits::kWriteDeadline);
            boost::asio::async_write(*stream_, boost::asio::buffer(continue_),
                                     [self = shared_from_this()](error_code ec, size_t) {
                                         if (!self->in<Answering>()) return;
                                         if (ec) return self->close();
                                         self->state_ = Reading{};
                                         self->read_body();
                                     });
            return;
        }
    }
    read_body();
}

void Connection::read_body() {
    if (parser_->is_done()) return on_request();
    step_deadline(limits::kBodyDeadline);
    http::async_read(*stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->on_body(ec); });
}

void Connection::on_body(error_code ec) {
    if (!in<Reading>()) return;
    if (ec) {
        if (const auto status = refusal_for(ec, true, true)) return refuse(*status);
        return close();
    }
    on_request();
}

void Connection::on_request() {
    // The request is whole: from here to the reply the service itself decides how long it takes.
    deadline_.disarm();
    pass_login_gate(false);
}

void Connection::pass_login_gate(bool waited) {
    auto decision = shared_.logins.decide(address_, parser_->request().authorization, waited, std::chrono::steady_clock::now());
    count(decision);
    act_on(std::move(decision), waited);
}

void Connection::act_on(LoginGate::Decision decision, bool waited) {
    if (const auto* wait = std::get_if<LoginGate::Wait>(&decision)) return back_off(wait->delay);
    if (const auto* check = std::get_if<LoginGate::Check>(&decision)) return check_password(*check, waited);
    if (auto* refused = std::get_if<LoginGate::Refused>(&decision)) {
        log_request(refused->reply.result_int(), true);
        return send(std::move(refused->reply), Then::shut_down);
    }
    log_backoff_begins(decision);
    answer(std::holds_alternative<LoginGate::Accepted>(decision), waited);
}

void Connection::back_off(std::chrono::milliseconds delay) {
    // A connection made to wait is closed after its answer: requests queued behind it on the
    // connection never add waits of their own.
    state_ = BackingOff{};
    // Whatever the peer sent after this request is never read, so it is not kept while it waits.
    buffer_.clear();
    buffer_.shrink_to_fit();
    pause_.expires_after(delay);
    pause_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec) return;
        BackingOff* backing_off = self->where<BackingOff>();
        if (!backing_off) return;
        // The watch's read ends (cancelled, or with what it read) before anything is written.
        backing_off->over = true;
        self->stream_->cancel();
    });
    watch_while_waiting();
}

void Connection::watch_while_waiting() {
    // A peer that goes away while its request waits gives its places back at once, instead of
    // when the wait is over. What it sends meanwhile is dropped, up to the drain's bound.
    constexpr std::size_t kPiece = 256;
    stream_->async_read_some(buffer_.prepare(kPiece), [self = shared_from_this()](error_code ec, size_t n) {
        BackingOff* backing_off = self->where<BackingOff>();
        if (!backing_off) return;
        if (backing_off->over && (!ec || ec == boost::asio::error::operation_aborted)) return self->pass_login_gate(true);
        backing_off->dropped += n;
        if (!ec && backing_off->dropped < limits::kDrainBytes) return self->watch_while_waiting();
        self->buffer_.clear();
        self->buffer_.shrink_to_fit();
        if (ec) self->log_request(kPeerWentAway, true);
        self->close();
    });
}

void Connection::check_password(LoginGate::Check check, bool waited) {
    state_ = Checking{waited};
    // The outcome comes back on a pool thread and is handed to this one, with the only reference
    // the check held: the connection, and its place in the table, are let go here alone.
    const bool queued = shared_.password_checks.check(
        parser_->request().authorization, [self = shared_from_this(), check](bool accepted) mutable {
            const auto executor = self->executor_;
            boost::asio::post(executor,
                              [self = std::move(self), check, accepted] { self->on_checked(check, accepted); });
        });
    if (queued) return;
    shared_.metrics.refused(Defence::password_checks);
    JsonReply busy = shared_.logins.unchecked(check).reply;
    log_request(busy.result_int(), true);
    send(std::move(busy), Then::shut_down);
}

void Connection::on_checked(LoginGate::Check check, bool accepted) {
    // Told to the gate even when the connection was closed meanwhile (evicted, or its peer gone).
    auto decision = shared_.logins.checked(address_, parser_->request().authorization, check, accepted,
                                                 std::chrono::steady_clock::now());
    count(decision);
    const Checking* checking = where<Checking>();
    if (!checking) {
        log_backoff_begins(decision);
        return log_request(kPeerWentAway, true);
    }
    act_on(std::move(decision), checking->waited);
}

void Connection::log_backoff_begins(const LoginGate::Decision& decision) const {
    const auto* denied = std::get_if<LoginGate::Denied>(&decision);
    if (denied && denied->backoff_begins)
        log_line(peer_ + ": " + std::to_string(limits::kFreeLoginFailures) +
                 " failed logins in a row; its further requests wait, longer after each failure");
}

void Connection::count(const LoginGate::Decision& decision) const {
    if (std::holds_alternative<LoginGate::Denied>(decision)) shared_.metrics.refused_login();
    if (std::holds_alternative<LoginGate::Wait>(decision)) shared_.metrics.refused(Defence::login_backoff);
    if (std::holds_alternative<LoginGate::Refused>(decision)) shared_.metrics.refused(Defence::refused_login_budget);
}

void Connection::answer(bool accepted, bool waited) {
    const HttpRequest& request = parser_->request();
    JsonReply reply;
    if (!accepted) {
        reply = login_required_reply();
    } else {
        try {
            reply = shared_.routes.answer(request);
        } catch (const std::exception& e) {
            log_line("error while answering " + visible_log_text(path_of(request.target)) + ": " +
                     visible_log_text(e.what()));
            reply = error_reply(http::status::internal_server_error, "internal error");
        }
        if (reply.result_int() / 100 == 2) ticket_->mark_proven();
    }
    log_request(reply.result_int(), true);
    if (request.method == "HEAD") {
        reply.prepare_payload();
        reply.body().clear();  // the length of the reply to a GET, without its body
    }
    const bool another = quota_.answered(std::chrono::steady_clock::now());
    if (request.keep_alive && !waited && !another) shared_.metrics.refused(Defence::keep_alive_quota);
    send(std::move(reply), request.keep_alive && !waited && another ? Then::read_next : Then::shut_down);
}

void Connection::refuse(http::status status) {
    shared_.metrics.refused(Defence::request_limits);
    log_request(static_cast<unsigned>(status), false);
    send(refusal_reply(status), Then::drain);
}

void Connection::send(JsonReply reply, Then then) {
    state_ = Answering{};
    reply_ = std::move(reply);
    reply_.keep_alive(then == Then::read_next);
    if (!reply_.has_content_length()) reply_.prepare_payload();
    step_deadline(limits::kWriteDeadline);
    // The TLS stream gathers header and body into one record: the reply leaves in one write, with
    // no small header packet waiting on the peer's delayed ACK.
    http::async_write(*stream_, reply_, [self = shared_from_this(), then](error_code ec, size_t) {
        if (!self->in<Answering>()) return;
        if (ec) return self->close();
        switch (then) {
            case Then::read_next: return self->read_request(limits::kIdleDeadline);
            case Then::shut_down: return self->shut_down_tls();
            case Then::drain: return self->drain();
        }
    });
}

void Connection::drain() {
    state_ = Draining{};
    step_deadline(limits::kDrainDeadline);
    drain_some();
}

void Connection::drain_some() {
    buffer_.clear();
    stream_->async_read_some(buffer_.prepare(limits::kReadBuffer), [self = shared_from_this()](error_code ec, size_t n) {
        Draining* draining = self->where<Draining>();
        if (!draining) return;
        draining->dropped += n;
        if (ec || draining->dropped >= limits::kDrainBytes) return self->shut_down_tls();
        self->drain_some();
    });
}

void Connection::shut_down_tls() {
    state_ = Closing{};
    // A polite end of TLS, but a peer that never reads it gets only a moment.
    step_deadline(std::chrono::seconds(1));
    stream_->async_shutdown([self = shared_from_this()](error_code) {
        if (self->in<Closing>()) self->close();
    });
}

void Connection::log_request(unsigned status, bool timed) const {
    std::string duration = "-";
    if (timed) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - request_started_).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.1fms", ms);
        duration = text;
    }
    const HttpRequest& request = parser_->request();
    const std::string method = request.method.empty() ? "-" : visible_log_text(request.method, 16);
    const std::string path = parser_->request_line_seen() ? visible_log_text(path_of(request.target)) : "-";
    log_line(peer_ + " " + method + " " + path + " " + std::to_string(status) + " " + duration);
    shared_.metrics.request(parser_->request_line_seen() ? route_of(path_of(request.target)) : "other", status);
}

}  // namespace vmr::service
