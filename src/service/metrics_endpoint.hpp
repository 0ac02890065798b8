#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace vmr::service {

// GET /metrics over plain HTTP on an address of its own, for a Prometheus scraper; served on the
// service's one thread, so the text is rendered where the levels it reads are held. It must
// never be a way to hold the service or grow its memory: a few connections at a time (a newer one
// is closed at once), one request each, under the request limits and deadlines of the service's
// own HTTP, and nothing else is answered but 404 and 405.
class MetricsEndpoint {
public:
    using Render = std::function<std::string()>;

    MetricsEndpoint(boost::asio::io_context& io, Render render);

    // Binds and listens; a failure says why.
    Result<> bind(const boost::asio::ip::tcp::endpoint& where);
    void start();

private:
    class Scrape;
    void accept();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
    Render render_;
    // Shared with the scrapes, which may outlive this object in the handlers the io_context drops.
    std::shared_ptr<std::size_t> open_ = std::make_shared<std::size_t>(0);
};

}  // namespace vmr::service
