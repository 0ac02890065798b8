/*
 * Sets up the listening sockets and runs the single-threaded event loop that accepts connections.
 * bind() must succeed before run(), since accepted sockets are given the TLS context it creates.
 * Each accepted peer passes the address allow list and then the connection table, and only a
 * connection that gets a ticket from the table is started. Refusals are counted in the metrics one
 * by one, while their log lines are gathered into bursts. A stop signal ends the loop, after which
 * the password checks are stopped.
 */
#include "service/service_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <memory>

#include "service/http/http_limits.hpp"
#include "service/http/listen_endpoint.hpp"
#include "service/service_log.hpp"
#include "service/tls/tls_context.hpp"

namespace vmr::service {
namespace {

using boost::asio::ip::tcp;

// The connection limit the descriptor limit allows, with room kept for templates, the state file
// and the log.
std::size_t connections_allowed() {
    // A limit of 1024 descriptors allows up to 1024 - 64 = 960 connections, and a limit of 100
    // allows 50. Halving small limits also keeps the unsigned subtraction from wrapping when fewer
    // than 64 are available. An unlimited or unreadable limit leaves just the fixed maximum.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return limits::kConnectionsInAll;
    constexpr rlim_t kKeptFree = 64;
    if (files.rlim_cur <= 2 * kKeptFree) return static_cast<std::size_t>(files.rlim_cur / 2);
    return std::min<std::size_t>(limits::kConnectionsInAll, static_cast<std::size_t>(files.rlim_cur - kKeptFree));
}

std::string peer_text(const tcp::endpoint& peer) {
    const std::string address = peer.address().to_string();
    return (peer.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(peer.port());
}

}  // namespace

// Settings, metrics, pool and recent logins are kept by reference and must outlive the server.
// Members are initialised in the order the class declares them, so credentials_ has to stay
// declared before password_checks_, whose callback uses it from other threads.
ServiceServer::ServiceServer(const ServiceSettings& settings, std::string real_templates_dir, DigestPool& pool,
                             const LinkMaker& links, RecentLogins& recent_logins, ServiceMetrics& metrics)
    : settings_(settings),
      metrics_(metrics),
      pool_(pool),
      recent_logins_(recent_logins),
      routes_(settings, std::move(real_templates_dir), pool, links),
      credentials_(settings.user, settings.password_hash),
      password_checks_([this](std::string_view authorization) { return credentials_.accepts(authorization); },
                       limits::kPasswordCheckThreads, limits::kPasswordChecksWaiting),
      logins_(recent_logins),
      // Checked when the settings were loaded; should it fail here all the same, nothing starts.
      allowed_(AddressAllowList::parse(settings.allowed_networks).value()),
      table_(connections_allowed(), limits::kConnectionsPerPeer) {}

// The password checks hand their outcomes to the serving thread's queue, and the waiting ones hold
// connections, which hold places in the table: they all go here, before the io_context and the
// table, on this thread.
ServiceServer::~ServiceServer() { password_checks_.stop(); }

Result<> ServiceServer::bind() {
    auto tls = make_tls_context(settings_);
    if (!tls) return std::unexpected(tls.error());
    tls_.emplace(*std::move(tls));
    const std::string where = "keys 'listen_address' and 'listen_port': cannot listen on " + settings_.listen_address +
                              " port " + std::to_string(settings_.listen_port) + ": ";
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    const auto found = resolver.resolve(settings_.listen_address, std::to_string(settings_.listen_port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return fail(where + (ec ? ec.message() : "no such address"));
    // Just the first address found is used, so a name that resolves to several listens on one of
    // them.
    const tcp::endpoint endpoint = found.begin()->endpoint();
    // Each call runs only if the one before it succeeded, so ec still holds the first error when
    // the reason is built. The address reuse option has to be set before bind() to let a restarted
    // service take the port while old connections linger. From listen() on, the kernel queues
    // connections until run() accepts them.
    if (acceptor_.open(endpoint.protocol(), ec) || acceptor_.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor_.bind(endpoint, ec) || acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec))
        return fail(where + ec.message());
    return bind_metrics();
}

Result<> ServiceServer::bind_metrics() {
    // With no address set this is a success that leaves metrics_endpoint_ empty, which run() takes
    // as nothing to start.
    if (settings_.metrics_listen.empty()) return {};
    const std::string where = "key 'metrics_listen': cannot listen on " + settings_.metrics_listen + ": ";
    const auto endpoint = parse_listen_endpoint(settings_.metrics_listen);
    if (!endpoint) return fail(where + endpoint.error().message);
    // Rendered on this thread, where the levels are held.
    metrics_endpoint_.emplace(io_, [this] {
        return metrics_.render({.connections_open = table_.open(),
                                .digests_queued = pool_.queued(),
                                .trusted_hosts = recent_logins_.size()});
    });
    if (auto bound = metrics_endpoint_->bind(*endpoint); !bound) return fail(where + bound.error().message);
    return {};
}

void ServiceServer::run() {
    // The signal set is registered when the server is constructed, so a signal that arrives before
    // this wait is kept and delivered to it. An error here means the wait was cancelled, not that
    // a signal came.
    stop_signals_.async_wait([this](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        log_line(std::string("stopping on ") + (signo == SIGTERM ? "SIGTERM" : "SIGINT"));
        io_.stop();
    });
    accept();
    if (metrics_endpoint_) metrics_endpoint_->start();
    io_.run();
    password_checks_.stop();
}

// One accept is outstanding at a time. Each way out of on_accept must therefore lead back here, or
// the service stops taking connections; only a cancelled accept or a cancelled pause ends the
// chain.
void ServiceServer::accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void ServiceServer::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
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
    // The peer can disconnect between the accept and this call, which then fails and leaves no
    // address to judge.
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    if (ignored) return accept();  // gone already
    // Outside the hosts' networks a peer costs an accept and a close, before any TLS work.
    if (!allowed_.admits(peer.address())) {
        metrics_.refused(Defence::allow_list);
        log_outsider(peer_text(peer));
        return accept();
    }
    // The table counts by address without the port, so that all connections from one host share a
    // limit; the text with the port is for the log.
    const std::string address = peer.address().to_string();
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), *tls_, shared_, address, peer_text(peer));
    // The connection is built before it is admitted because the table needs a way to close it
    // later. The callback holds a weak pointer: the connection is given the ticket, and a shared
    // pointer in the table would keep it alive for as long as its entry. If it has gone by then,
    // the callback does nothing.
    auto admission = table_.admit(address, [weak = std::weak_ptr<Connection>(connection)] {
        if (const auto evicted = weak.lock()) evicted->abandon();
    });
    // log_crowding looks at the ticket to tell a refusal from an admission, so it must run before
    // the ticket is moved into the connection.
    if (!admission.ticket || admission.made_room) log_crowding(peer_text(peer), admission);
    count_crowding(admission);
    // Refused: the connection closes as it goes.
    if (admission.ticket) connection->start(std::move(admission.ticket));
    accept();
}

void ServiceServer::log_crowding(const std::string& peer, const ConnectionTable::Admission& admission) {
    // One line per burst, however many connections a flood brings.
    const auto counts = crowding_.count(admission.ticket ? made_room : refused, std::chrono::steady_clock::now());
    if (!counts) return;
    std::string what;
    switch (admission.refusal) {
        case ConnectionTable::Refusal::none:
            what = "admitted in place of the oldest connection not yet answered with a success";
            break;
        case ConnectionTable::Refusal::per_peer:
            what = "connection refused, " + std::to_string(limits::kConnectionsPerPeer) +
                   " already open from that address";
            break;
        case ConnectionTable::Refusal::in_all:
            what = "connection refused, " + std::to_string(table_.open()) +
                   " connections open, all answered with a success";
            break;
    }
    log_line(peer + ": " + what + " (" + std::to_string((*counts)[refused]) + " refused and " +
             std::to_string((*counts)[made_room]) + " admitted in place of another since the last such line)");
}

// Runs for each admission, so the metrics hold exact numbers where the log has one line per burst.
// An admission that neither made room nor was refused counts nothing.
void ServiceServer::count_crowding(const ConnectionTable::Admission& admission) {
    if (admission.made_room) metrics_.refused(Defence::connection_table_made_room);
    if (admission.refusal == ConnectionTable::Refusal::per_peer) metrics_.refused(Defence::connections_per_peer);
    if (admission.refusal == ConnectionTable::Refusal::in_all) metrics_.refused(Defence::connection_table);
}

// Outsiders have a burst counter of their own, so a flood of them does not use up the line that
// log_crowding would write.
void ServiceServer::log_outsider(const std::string& peer) {
    if (const auto refused = outsiders_.count(std::chrono::steady_clock::now()))
        log_line(peer + ": connection refused, not from the allowed networks (" + std::to_string(*refused) +
                 " refused since the last such line)");
}

}  // namespace vmr::service
