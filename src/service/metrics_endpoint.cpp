/*
 * Serves the metrics text over plain HTTP, one request per connection. The accept loop hands each
 * socket to a Scrape, which reads the request, answers it and closes, with a deadline armed for
 * the read and again for the write. A Scrape is kept alive by the handlers of its pending
 * operations, and the shared count of live Scrapes decides whether the next connection is served.
 */
#include "service/metrics_endpoint.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/wipe_on_exit.hpp"
#include "service/http/http_limits.hpp"
#include "service/http/request_parser.hpp"
#include "service/http/step_deadline.hpp"
#include "service/metrics/service_metrics.hpp"
#include "service/service_routes.hpp"

namespace vmr::service {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

constexpr const char* kMetricsPath = "/metrics";

}  // namespace

// One scrape: a request read whole, one reply, and the connection closes.
class MetricsEndpoint::Scrape : public std::enable_shared_from_this<Scrape> {
public:
    // The deadline takes its executor from the member socket_, which is declared earlier and so
    // already holds the moved socket. The buffer's limit caps how much unparsed input it can hold.
    Scrape(tcp::socket socket, std::shared_ptr<std::size_t> open, const Render& render)
        : socket_(std::move(socket)),
          open_(std::move(open)),
          render_(render),
          buffer_(limits::kReadBuffer),
          deadline_(boost::asio::steady_timer(socket_.get_executor())) {
        ++*open_;
    }
    ~Scrape() {
        // A scraper has no business sending credentials, but one that does leaves none behind.
        wipe_secret(parser_.request().authorization);
        --*open_;
    }

    void start() {
        // One deadline spans headers and body together, since the request is read in a single
        // operation. A read that fails, for a malformed request as for a lost connection, closes
        // without a reply.
        deadline_.arm(limits::kHeaderDeadline + limits::kBodyDeadline, shared_from_this(), [this] { close(); });
        http::async_read(socket_, buffer_, parser_, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->answer();
        });
    }

private:
    void answer() {
        const HttpRequest& request = parser_.request();
        reply_.version(11);
        reply_.keep_alive(false);
        // The path is judged before the method: a POST to another path gets 404, and a POST to
        // /metrics gets 405 with the Allow header.
        if (path_of(request.target) != kMetricsPath) {
            reply_.result(http::status::not_found);
            reply_.body() = "not found\n";
        } else if (request.method != "GET") {
            reply_.result(http::status::method_not_allowed);
            reply_.set(http::field::allow, "GET");
            reply_.body() = "method not allowed\n";
        } else {
            reply_.result(http::status::ok);
            reply_.set(http::field::content_type, kMetricsContentType);
            reply_.body() = render_();
        }
        if (reply_.result() != http::status::ok) reply_.set(http::field::content_type, "text/plain; charset=utf-8");
        // Sets Content-Length from the body, so it has to follow every change to the body.
        reply_.prepare_payload();
        deadline_.arm(limits::kWriteDeadline, shared_from_this(), [this] { close(); });
        // The write refers to reply_ without copying it, which is why the reply is a member and
        // the handler holds the Scrape. The outcome makes no difference: the connection ends
        // either way.
        http::async_write(socket_, reply_, [self = shared_from_this()](boost::beast::error_code, size_t) {
            boost::system::error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
            self->close();
        });
    }

    // May run twice: when the deadline closes the socket, the pending read or write completes with
    // an error and its handler comes here again, which does no harm.
    void close() {
        deadline_.disarm();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    tcp::socket socket_;
    std::shared_ptr<std::size_t> open_;
    // Refers to the endpoint's own function, so it may be called only while the endpoint exists.
    // The destructor therefore uses the shared count and not this.
    const Render& render_;
    boost::beast::flat_buffer buffer_;
    RequestParser parser_;
    StepDeadline deadline_;
    http::response<http::string_body> reply_;
};

MetricsEndpoint::MetricsEndpoint(boost::asio::io_context& io, Render render)
    : acceptor_(io), pause_(io), render_(std::move(render)) {}

Result<> MetricsEndpoint::bind(const tcp::endpoint& where) {
    boost::system::error_code ec;
    // Each call yields its error code, so the chain stops at the first failure with ec still
    // describing it. The address reuse option only helps if set before bind(); it lets a restarted
    // service take the port while old connections linger.
    if (acceptor_.open(where.protocol(), ec) || acceptor_.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor_.bind(where, ec) || acceptor_.listen(limits::kMetricsConnections, ec))
        return fail(ec.message());
    return {};
}

void MetricsEndpoint::start() { accept(); }

void MetricsEndpoint::accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        // The acceptor was closed or cancelled: the loop ends here, without touching the endpoint,
        // which may already be gone.
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors for a moment: pause instead of spinning on the same error.
            pause_.expires_after(std::chrono::milliseconds(100));
            pause_.async_wait([this](const boost::system::error_code& waited) {
                if (!waited) accept();
            });
            return;
        }
        // Beyond the few scrapes at a time a newer connection is closed at once; the socket goes here.
        if (*open_ < limits::kMetricsConnections) std::make_shared<Scrape>(std::move(socket), open_, render_)->start();
        // A Scrape raises the count in its constructor, so the next connection is already measured
        // against it.
        accept();
    });
}

}  // namespace vmr::service
