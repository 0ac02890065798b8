/*
 * Binds a TLS listener and runs an accept loop on one io_context. Each accepted socket must get a
 * ticket from the connection limits, keyed by peer address, before it becomes a Connection;
 * otherwise it is closed and counted for the log. Only one accept is pending at a time, and its
 * handler starts the next. bind() must succeed before run(), since it opens the acceptor and fills
 * `tls_`, which each new connection dereferences.
 */
#include "service/service_http.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <memory>

#include "service/http_limits.hpp"
#include "service/service_log.hpp"
#include "service/tls_context.hpp"

namespace vmr::service {
namespace {

using boost::asio::ip::tcp;

// The connection limit the descriptor limit allows, with room kept for templates, the state file
// and the log.
std::size_t connections_allowed() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return limits::kConnectionsInAll;
    constexpr rlim_t kKeptFree = 64;
    // A low limit is halved instead, since taking 64 away would leave little or wrap below zero:
    // 100 descriptors allow 50 connections, while 1024 allow 960 unless the overall cap is lower.
    if (files.rlim_cur <= 2 * kKeptFree) return static_cast<std::size_t>(files.rlim_cur / 2);
    return std::min<std::size_t>(limits::kConnectionsInAll, static_cast<std::size_t>(files.rlim_cur - kKeptFree));
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string peer_text(const tcp::endpoint& peer) {
    const std::string address = peer.address().to_string();
    return (peer.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(peer.port());
}

}  // namespace

ServiceServer::ServiceServer(const ServiceSettings& settings, std::string real_templates_dir, DigestPool& pool,
                             const LinkMaker& links)
    : settings_(settings),
      routes_(settings, std::move(real_templates_dir), pool, links),
      limits_(connections_allowed(), limits::kConnectionsPerPeer) {}

bool ServiceServer::bind(std::string& error) {
    tls_ = make_tls_context(settings_, error);
    if (!tls_) return false;
    const std::string where = "keys 'listen_address' and 'listen_port': cannot listen on " + settings_.listen_address +
                              " port " + std::to_string(settings_.listen_port) + ": ";
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    // Errors come back in `ec` instead of as an exception, and numeric_service keeps the port from
    // being looked up as a service name. Only the first endpoint found is used, even when the
    // address resolves to several.
    const auto found = resolver.resolve(settings_.listen_address, std::to_string(settings_.listen_port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        error = where + (ec ? ec.message() : "no such address");
        return false;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    // The chain stops at the first step that fails, leaving its reason in `ec`. The address family
    // comes from the endpoint, so IPv4 and IPv6 both work, and reuse_address has to be set before
    // bind to have an effect.
    if (acceptor_.open(endpoint.protocol(), ec) || acceptor_.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor_.bind(endpoint, ec) || acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec)) {
        error = where + ec.message();
        return false;
    }
    return true;
}

void ServiceServer::run() {
    // Queued before io_.run(), which returns at once when it has no work.
    accept();
    io_.run();
}

// A stopped io_context stays stopped until it is restarted, so a stop() that comes before run()
// makes run() return without serving.
void ServiceServer::stop() { io_.stop(); }

void ServiceServer::accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void ServiceServer::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
        // The pending accept was cancelled, so the loop ends here instead of starting another.
        if (ec == boost::asio::error::operation_aborted) return;
        // Out of descriptors or memory for a moment: pause instead of spinning on the same error.
        log_line("cannot accept a connection: " + ec.message());
        accept_pause_.expires_after(std::chrono::milliseconds(100));
        accept_pause_.async_wait([this](const boost::system::error_code& waited) {
            if (!waited) accept();
        });
        return;
    }
    boost::system::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    // Connections are limited by address without the port, which differs from one connection to
    // the next; peer_text() with the port is for the log.
    const std::string address = peer.address().to_string();
    ConnectionLimits::Refusal refusal;
    auto ticket = limits_.admit(address, refusal);
    if (!ticket) {
        log_refusal(peer_text(peer), refusal);
        socket.close(ignored);
    } else {
        socket.set_option(tcp::no_delay(true), ignored);
        // The server keeps no pointer to the connection; once start() returns, only the
        // connection's own pending handlers hold it. The ticket moves in with it.
        std::make_shared<Connection>(std::move(socket), *tls_, state_, std::move(ticket), address, peer_text(peer))
            ->start();
    }
    // Reached after a refusal as well as an admission, so a full table does not end the accept
    // loop.
    accept();
}

void ServiceServer::log_refusal(const std::string& peer, ConnectionLimits::Refusal refusal) {
    // One line per burst of refusals, however many connections a flood brings.
    ++refused_since_log_;
    const auto now = std::chrono::steady_clock::now();
    // Refusals within 10 seconds of the last line only raise the count. If 40 follow a logged one
    // in that time, the next refusal after it reports 41, itself included.
    if (now - last_refusal_log_ < std::chrono::seconds(10)) return;
    last_refusal_log_ = now;
    log_line(peer + ": connection refused, " +
             (refusal == ConnectionLimits::Refusal::per_peer
                  ? std::to_string(limits::kConnectionsPerPeer) + " already open from that address"
                  : std::to_string(limits_.open()) + " connections open in all") +
             " (" + std::to_string(refused_since_log_) + " refused since the last such line)");
    refused_since_log_ = 0;
}

}  // namespace vmr::service
