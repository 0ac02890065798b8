#include "service/connection.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <cctype>
#include <cstdio>

#include "service/http_limits.hpp"
#include "service/service_log.hpp"

namespace vmr::service {
namespace {

namespace http = boost::beast::http;

bool is_head(const HttpRequest& request) { return request.method == "HEAD"; }

// A request the peer sent but that is no HTTP; a peer that closed or cut its message short is not one.
bool is_malformed(const boost::beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

Connection::Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, ServingState& state,
                       std::unique_ptr<ConnectionLimits::Ticket> ticket, std::string address, std::string peer)
    : socket_(std::move(socket)),
      tls_(tls),
      state_(state),
      ticket_(std::move(ticket)),
      address_(std::move(address)),
      peer_(std::move(peer)),
      buffer_(limits::kReadBuffer),
      delay_(socket_.get_executor()) {}

void Connection::start() {
    delay_.expires_after(limits::kHandshakeDeadline);
    delay_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->socket_.close(ec);
    });
    socket_.async_wait(boost::asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
        self->delay_.cancel();
        if (!ec) self->handshake();
    });
}

void Connection::handshake() {
    stream_.emplace(boost::beast::tcp_stream(std::move(socket_)), tls_);
    boost::beast::get_lowest_layer(*stream_).expires_after(limits::kHandshakeDeadline);
    stream_->async_handshake(boost::asio::ssl::stream_base::server,
                            [self = shared_from_this()](error_code ec) {
                                if (!ec) self->read_request();
                            });
}

void Connection::read_request() {
    parser_.emplace();
    boost::beast::get_lowest_layer(*stream_).expires_after(first_request_ ? limits::kHeaderDeadline
                                                                         : limits::kIdleDeadline);
    first_request_ = false;
    http::async_read_header(*stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->on_header(ec); });
}

void Connection::on_header(error_code ec) {
    started_ = std::chrono::steady_clock::now();
    if (ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            refuse(parser_->request_line_seen() ? 431 : 414);
        else if (ec == http::error::body_limit)
            refuse(413);
        else if (is_malformed(ec))
            refuse(400);
        // Otherwise the peer went away, fell silent or broke TLS: nothing to answer.
        return;
    }
    const HttpRequest& request = parser_->request();
    if (!request.expect.empty()) {
        if (!equals_ignoring_case(request.expect, "100-continue")) return refuse(417);
        // Said only once the declared length has passed the limit, so a refused body is never invited.
        if (!parser_->is_done()) {
            outgoing_ = "HTTP/1.1 100 Continue\r\n\r\n";
            boost::beast::get_lowest_layer(*stream_).expires_after(limits::kWriteDeadline);
            boost::asio::async_write(*stream_, boost::asio::buffer(outgoing_),
                                     [self = shared_from_this()](error_code ec, size_t) {
                                         if (!ec) self->read_body();
                                     });
            return;
        }
    }
    read_body();
}

void Connection::read_body() {
    if (parser_->is_done()) return answer_after_backoff();
    boost::beast::get_lowest_layer(*stream_).expires_after(limits::kBodyDeadline);
    http::async_read(*stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->on_body(ec); });
}

void Connection::on_body(error_code ec) {
    if (ec) {
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
            refuse(413);
        else if (is_malformed(ec))
            refuse(400);
        return;
    }
    answer_after_backoff();
}

void Connection::answer_after_backoff() {
    const auto delay = state_.backoff.delay_for(address_, std::chrono::steady_clock::now());
    if (delay.count() == 0) return answer();
    // The peer's deadline does not run while it is made to wait.
    boost::beast::get_lowest_layer(*stream_).expires_never();
    delay_.expires_after(delay);
    delay_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->answer();
    });
}

void Connection::answer() {
    const HttpRequest& request = parser_->request();
    ServiceRoutes::Answer answered;
    try {
        answered = state_.routes.answer(request);
    } catch (const std::exception& e) {
        log_line("error while answering " + printable(path_of(request.target)) + ": " + printable(e.what()));
        answered.reply = HttpReply::error(500, "internal error");
    }
    if (answered.login_failed) {
        if (state_.backoff.failed(address_, std::chrono::steady_clock::now()))
            log_line(peer_ + ": " + std::to_string(limits::kFreeLoginFailures) +
                     " failed logins in a row; its further requests wait, longer after each failure");
    } else {
        state_.backoff.succeeded(address_);
    }
    log_request(answered.reply.status, true);
    send(wire_text(answered.reply, request.keep_alive, is_head(request)), request.keep_alive);
}

void Connection::refuse(int status) {
    log_request(status, false);
    send(wire_text(transport_error(status), false), false);
}

void Connection::send(std::string text, bool keep_alive) {
    outgoing_ = std::move(text);
    boost::beast::get_lowest_layer(*stream_).expires_after(limits::kWriteDeadline);
    boost::asio::async_write(*stream_, boost::asio::buffer(outgoing_),
                             [self = shared_from_this(), keep_alive](error_code ec, size_t) {
                                 if (ec) return;
                                 if (keep_alive)
                                     self->read_request();
                                 else
                                     self->close();
                             });
}

void Connection::close() {
    // A polite end of TLS, but a peer that never answers it gets only a moment.
    boost::beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(1));
    stream_->async_shutdown([self = shared_from_this()](error_code) {});
}

void Connection::log_request(int status, bool timed) const {
    std::string duration = "-";
    if (timed) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.1fms", ms);
        duration = text;
    }
    const HttpRequest& request = parser_->request();
    const std::string method = request.method.empty() ? "-" : printable(request.method, 16);
    const std::string path = parser_->request_line_seen() ? printable(path_of(request.target)) : "-";
    log_line(peer_ + " " + method + " " + path + " " + std::to_string(status) + " " + duration);
}

}  // namespace vmr::service
