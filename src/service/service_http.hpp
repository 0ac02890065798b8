#pragma once

#include <httplib.h>

#include <string>

#include "service/credentials.hpp"
#include "service/digest_pool.hpp"
#include "service/link_maker.hpp"
#include "service/service_settings.hpp"

namespace vmr::service {

// The HTTPS front: authentication, the three POST endpoints, error replies and the request log.
class ServiceServer {
public:
    // `real_templates_dir` is the templates directory with every link resolved.
    ServiceServer(const ServiceSettings& settings, std::string real_templates_dir, DigestPool& pool,
                  const LinkMaker& links);

    // Loads the certificate and key and binds the address; on failure returns false with a reason.
    bool bind(std::string& error);
    // Serves until stop() is called from another thread.
    void run();
    void stop();
    bool running() const { return server_->is_running(); }

private:
    void install_routes();

    const ServiceSettings& settings_;
    std::string real_templates_dir_;
    DigestPool& pool_;
    const LinkMaker& links_;
    Credentials credentials_;
    std::string tls_error_;
    std::unique_ptr<httplib::SSLServer> server_;
};

}  // namespace vmr::service
