#pragma once

#include <boost/asio/ssl/context.hpp>

#include "base/result.hpp"
#include "service/service_settings.hpp"

namespace vmr::service {

// The server's TLS settings with the certificate and key of the settings loaded; a failure names
// the settings key.
Result<boost::asio::ssl::context> make_tls_context(const ServiceSettings& settings);

}  // namespace vmr::service
