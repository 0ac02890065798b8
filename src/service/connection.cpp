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

#include "service/http_limits.hpp"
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

Connection::Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, ServingState& state,
                       std::string address, std::string peer)
    : socket_(std::move(socket)),
      tls_(tls),
      state_(state),
      address_(std::move(address)),
      peer_(std::move(peer)),
      buffer_(limits::kReadBuffer),
      delay_(socket_.get_executor()),
      deadline_(socket_.get_executor()),
      quota_(limits::kRequestsPerConnection, limits::kConnectionLifetime, std::chrono::steady_clock::now()) {}

void Connection::start(std::unique_ptr<ConnectionTable::Ticket> ticket) {
    ticket_ = std::move(ticket);
    delay_.expires_after(limits::kHandshakeDeadline);
    delay_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->socket_.close(ec);
    });
    socket_.async_wait(boost::asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
        self->delay_.cancel();
        if (!ec) self->take_turn();
    });
}

void Connection::take_turn() {
    const auto now = std::chrono::steady_clock::now();
    auto admission = state_.handshakes.admit(state_.backoff.trusted(address_, now), now);
    if (!admission.turn) {
        if (const auto refused = state_.handshakes.count_refusal(now))
            log_line(peer_ + ": TLS handshake refused, " + std::to_string(state_.handshakes.in_flight()) +
                     " waiting or under way (" + std::to_string(*refused) + " refused since the last such line)");
        error_code ignored;
        socket_.close(ignored);
        return;
    }
    turn_ = std::move(admission.turn);
    if (admission.wait == HandshakeGate::Clock::duration::zero()) return handshake();
    delay_.expires_after(admission.wait);
    delay_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->handshake();
    });
}

void Connection::abandon() {
    error_code ignored;
    delay_.cancel();
    deadline_.cancel();
    if (stream_)
        stream_->close();
    else
        socket_.close(ignored);
}

void Connection::expires_after(std::chrono::steady_clock::duration limit) {
    deadline_.expires_after(limit);
    // The deadline alone does not keep the connection alive.
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        if (const auto self = weak.lock()) self->stream_->close();
    });
}

void Connection::handshake() {
    try {
        stream_.emplace(std::move(socket_), tls_.native_handle());
    } catch (const std::bad_alloc&) {
        log_line(peer_ + ": no memory for the TLS state; connection closed");
        return;
    }
    expires_after(limits::kHandshakeDeadline);
    stream_->async_handshake([self = shared_from_this()](error_code ec) {
        self->turn_.reset();
        if (!ec) self->read_request();
    });
}

void Connection::read_request() {
    parser_.emplace();
    // A kept-alive connection mostly waits: it holds no read buffer while nothing is in it.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    expires_after(first_request_ ? limits::kHeaderDeadline
                                                                         : limits::kIdleDeadline);
    first_request_ = false;
    http::async_read_header(*stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->on_header(ec); });
}

void Connection::on_header(error_code ec) {
    started_ = std::chrono::steady_clock::now();
    if (ec) {
        if (const auto status = refusal_for(ec, false, parser_->request_line_seen())) refuse(*status);
        return;
    }
    const HttpRequest& request = parser_->request();
    if (!request.expect.empty()) {
        if (!boost::beast::iequals(request.expect, "100-continue")) return refuse(http::status::expectation_failed);
        // Said only once the declared length has passed the limit, so a refused body is never invited.
        if (!parser_->is_done()) {
            continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
            expires_after(limits::kWriteDeadline);
            boost::asio::async_write(*stream_, boost::asio::buffer(continue_),
                                     [self = shared_from_this()](error_code ec, size_t) {
                                         if (!ec) self->read_body();
                                     });
            return;
        }
    }
    read_body();
}

void Connection::read_body() {
    if (parser_->is_done()) return wait_out_backoff();
    expires_after(limits::kBodyDeadline);
    http::async_read(*stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->on_body(ec); });
}

void Connection::on_body(error_code ec) {
    if (ec) {
        if (const auto status = refusal_for(ec, true, true)) refuse(*status);
        return;
    }
    wait_out_backoff();
}

void Connection::wait_out_backoff() {
    // The request is whole: from here to the reply the service itself decides how long it takes.
    deadline_.cancel();
    const auto now = std::chrono::steady_clock::now();
    // Credentials accepted lately cost no password check, and a stranger sharing the address
    // cannot know them: a host behind the same NAT as a guesser is not slowed by its failures.
    if (state_.verified.contains(parser_->request().authorization, now)) return authenticate();
    const auto delay = state_.backoff.delay_for(address_, now);
    if (delay.count() == 0) return authenticate();
    // The wait is bounded by the back-off's own cap, and a connection made to wait is closed after
    // its answer: requests queued behind it on the connection never add waits of their own.
    made_to_wait_ = true;
    // Whatever the peer sent after this request is never read, so it is not kept while it waits.
    buffer_.clear();
    buffer_.shrink_to_fit();
    waiting_ = true;
    delay_.expires_after(delay);
    delay_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || !self->waiting_) return;
        self->waiting_ = false;
        // Ends the watch below; its read is only waiting for the socket, so the reply may follow.
        error_code ignored;
        self->stream_->socket().cancel(ignored);
        self->authenticate();
    });
    watch_while_waiting();
}

void Connection::watch_while_waiting() {
    // A peer that goes away while its request waits gives its places back at once, instead of
    // when the wait is over. What it sends meanwhile is dropped, up to the drain's bound.
    constexpr std::size_t kPiece = 256;
    stream_->async_read_some(buffer_.prepare(kPiece), [self = shared_from_this()](error_code ec, size_t n) {
        if (!self->waiting_) return;
        self->drained_ += n;
        if (!ec && self->drained_ < limits::kDrainBytes) return self->watch_while_waiting();
        self->waiting_ = false;
        self->delay_.cancel();
        self->buffer_.clear();
        self->buffer_.shrink_to_fit();
        if (ec) self->log_request(kPeerWentAway, true);
        self->stream_->close();
    });
}

void Connection::authenticate() {
    const std::string& authorization = parser_->request().authorization;
    const auto now = std::chrono::steady_clock::now();
    if (authorization.empty()) return answer(false);
    if (state_.verified.contains(authorization, now)) return answer(true);
    if (!state_.backoff.trusted(address_, now)) {
        if (!state_.refused_logins.take(now, state_.backoff.has_failures(address_, now))) {
            JsonReply spent = busy_reply("too many failed logins lately", limits::kRefusedLoginRetryAfterSeconds,
                                         http::status::too_many_requests);
            log_request(spent.result_int(), true);
            return send(std::move(spent), Then::close);
        }
        budget_taken_ = true;
    }
    const bool queued = state_.password_checks.check(
        authorization, [self = shared_from_this()](bool accepted) {
            boost::asio::post(self->stream_->get_executor(), [self, accepted] { self->answer(accepted); });
        });
    if (queued) return;
    if (std::exchange(budget_taken_, false)) state_.refused_logins.give_back();
    JsonReply busy = busy_reply("too many password checks waiting", limits::kPasswordCheckRetryAfterSeconds);
    log_request(busy.result_int(), true);
    send(std::move(busy), Then::close);
}

void Connection::answer(bool accepted) {
    const HttpRequest& request = parser_->request();
    const auto now = std::chrono::steady_clock::now();
    JsonReply reply;
    if (!accepted) {
        reply = login_required_reply();
        if (state_.backoff.failed(address_, now))
            log_line(peer_ + ": " + std::to_string(limits::kFreeLoginFailures) +
                     " failed logins in a row; its further requests wait, longer after each failure");
    } else {
        state_.verified.add(request.authorization, now);
        state_.backoff.succeeded(address_, now);
        if (std::exchange(budget_taken_, false)) state_.refused_logins.give_back();
        try {
            reply = state_.routes.answer(request);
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
    const bool another = quota_.answered(now);
    send(std::move(reply), request.keep_alive && !made_to_wait_ && another ? Then::read_next : Then::close);
}

void Connection::refuse(http::status status) {
    log_request(static_cast<unsigned>(status), false);
    send(refusal_reply(status), Then::drain_then_close);
}

void Connection::send(JsonReply reply, Then then) {
    reply_ = std::move(reply);
    reply_.keep_alive(then == Then::read_next);
    if (!reply_.has_content_length()) reply_.prepare_payload();
    expires_after(limits::kWriteDeadline);
    // The TLS stream gathers header and body into one record: the reply leaves in one write, with
    // no small header packet waiting on the peer's delayed ACK.
    http::async_write(*stream_, reply_, [self = shared_from_this(), then](error_code ec, size_t) {
        if (ec) return;
        switch (then) {
            case Then::read_next: return self->read_request();
            case Then::close: return self->close();
            case Then::drain_then_close:
                self->expires_after(limits::kDrainDeadline);
                return self->drain();
        }
    });
}

void Connection::drain() {
    buffer_.clear();
    stream_->async_read_some(buffer_.prepare(limits::kReadBuffer),
                             [self = shared_from_this()](error_code ec, size_t n) {
                                 self->drained_ += n;
                                 if (ec || self->drained_ >= limits::kDrainBytes) return self->close();
                                 self->drain();
                             });
}

void Connection::close() {
    // A polite end of TLS, but a peer that never answers it gets only a moment.
    expires_after(std::chrono::seconds(1));
    stream_->async_shutdown([self = shared_from_this()](error_code) { self->deadline_.cancel(); });
}

void Connection::log_request(unsigned status, bool timed) const {
    std::string duration = "-";
    if (timed) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.1fms", ms);
        duration = text;
    }
    const HttpRequest& request = parser_->request();
    const std::string method = request.method.empty() ? "-" : visible_log_text(request.method, 16);
    const std::string path = parser_->request_line_seen() ? visible_log_text(path_of(request.target)) : "-";
    log_line(peer_ + " " + method + " " + path + " " + std::to_string(status) + " " + duration);
}

}  // namespace vmr::service
