#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "service/connection.hpp"
#include "service/connection_limits.hpp"
#include "service/digest_pool.hpp"
#include "service/link_maker.hpp"
#include "service/login_backoff.hpp"
#include "service/service_routes.hpp"
#include "service/service_settings.hpp"

namespace vmr::service {

// The HTTPS front: accepts connections within the limits and serves them all from one thread,
// event-driven (Boost.Beast on Asio, with OpenSSL), so slow or silent clients cost a few
// kilobytes and a timer each, never a thread. The answers themselves come from ServiceRoutes.
class ServiceServer {
public:
    // `real_templates_dir` is the templates directory with every link resolved.
    ServiceServer(const ServiceSettings& settings, std::string real_templates_dir, DigestPool& pool,
                  const LinkMaker& links);

    // Loads the certificate and key and binds the address; on failure returns false with a reason.
    bool bind(std::string& error);
    // Serves on the calling thread until stop() is called (from any thread, before or during run()).
    void run();
    void stop();

private:
    void accept();
    void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void log_refusal(const std::string& peer, ConnectionLimits::Refusal refusal);

    const ServiceSettings& settings_;
    ServiceRoutes routes_;
    LoginBackoff backoff_;
    ConnectionLimits limits_;
    ServingState state_{routes_, backoff_};
    std::optional<boost::asio::ssl::context> tls_;
    // Destroyed before everything above: its pending handlers own the connections, which use it.
    boost::asio::io_context io_{1};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    boost::asio::steady_timer accept_pause_{io_};
    std::chrono::steady_clock::time_point last_refusal_log_{};
    std::size_t refused_since_log_ = 0;
};

}  // namespace vmr::service
