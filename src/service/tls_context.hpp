#pragma once

#include <boost/asio/ssl/context.hpp>

#include <optional>
#include <string>

#include "service/service_settings.hpp"

namespace vmr::service {

// The server's TLS settings with the certificate and key of the settings loaded; on failure
// nothing and a reason naming the settings key.
std::optional<boost::asio::ssl::context> make_tls_context(const ServiceSettings& settings, std::string& error);

}  // namespace vmr::service
