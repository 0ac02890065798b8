#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "service/admission/address_allow_list.hpp"
#include "service/admission/connection_table.hpp"
#include "service/admission/credentials.hpp"
#include "service/admission/handshake_gate.hpp"
#include "service/admission/login_gate.hpp"
#include "service/admission/password_checks.hpp"
#include "service/admission/recent_logins.hpp"
#include "service/connection.hpp"
#include "service/digests/digest_pool.hpp"
#include "service/http/http_limits.hpp"
#include "service/links/link_maker.hpp"
#include "service/log_burst.hpp"
#include "service/metrics/service_metrics.hpp"
#include "service/metrics_endpoint.hpp"
#include "service/service_routes.hpp"
#include "service/service_settings.hpp"

namespace vmr::service {

// The HTTPS front: accepts connections within the limits and serves them all from one thread,
// event-driven (Boost.Beast on Asio, with OpenSSL), so slow or silent clients cost a few
// kilobytes and a timer each, never a thread. Password checks run on a small pool of their own;
// the answers themselves come from ServiceRoutes.
class ServiceServer {
public:
    // `real_templates_dir` is the templates directory with every link resolved. `recent_logins`:
    // the addresses that logged in lately, loaded already; the server adds the hosts it accepts.
    // `metrics`: what the connections count, served on `metrics_listen` when that is set.
    ServiceServer(const ServiceSettings& settings, std::string real_templates_dir, DigestPool& pool,
                  const LinkMaker& links, RecentLogins& recent_logins, ServiceMetrics& metrics);
    ~ServiceServer();

    // Loads the certificate and key and binds the address; a failure names the settings keys.
    Result<> bind();
    // Serves on the calling thread until SIGTERM or SIGINT (one that came before run() included).
    void run();

private:
    void accept();
    void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void log_crowding(const std::string& peer, const ConnectionTable::Admission& admission);
    void log_outsider(const std::string& peer);
    void count_crowding(const ConnectionTable::Admission& admission);
    Result<> bind_metrics();

    const ServiceSettings& settings_;
    ServiceMetrics& metrics_;
    DigestPool& pool_;
    const RecentLogins& recent_logins_;
    ServiceRoutes routes_;
    Credentials credentials_;
    PasswordChecks password_checks_;
    LoginGate logins_;
    AddressAllowList allowed_;
    HandshakeGate handshakes_{limits::kHandshakesInFlight, limits::kStrangerHandshakesPerSecond,
                              limits::kLongestHandshakeWait,
                              {limits::kTrustedHandshakesPerSecond, limits::kTrustedHandshakesSaved}};
    ConnectionTable table_;
    ServingState shared_{routes_, logins_, handshakes_, password_checks_, metrics_};
    std::optional<boost::asio::ssl::context> tls_;
    // Destroyed before everything above: its pending handlers own the connections, which use it.
    boost::asio::io_context io_{1};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    boost::asio::steady_timer accept_pause_{io_};
    boost::asio::signal_set stop_signals_{io_, SIGTERM, SIGINT};
    std::optional<MetricsEndpoint> metrics_endpoint_;  // when metrics_listen is set
    // The two ways a full table turns a crowd away share one line.
    enum Crowding : std::size_t { refused, made_room };
    LogBurst<2> crowding_;
    LogBurst<> outsiders_;
};

}  // namespace vmr::service
