#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "base/result.hpp"

namespace vmr::service {

// An address and port to listen on, written "192.0.2.1:9464" or "[2001:db8::1]:9464": an address,
// never a host name, so what the service binds is what the operator wrote. A failure says what
// is wrong with the text.
Result<boost::asio::ip::tcp::endpoint> parse_listen_endpoint(const std::string& text);

}  // namespace vmr::service
