#pragma once

#include <string>
#include <string_view>

#include "service/credentials.hpp"
#include "service/digest_pool.hpp"
#include "service/http_reply.hpp"
#include "service/link_maker.hpp"
#include "service/request_parser.hpp"
#include "service/service_settings.hpp"

namespace vmr::service {

// The path of a request target: the query cut off and %XX escapes decoded.
std::string path_of(std::string_view target);

// The service's answers: authentication first, then the three endpoints. Knows nothing of
// connections; each call answers one whole request at once, without waiting for a digest.
class ServiceRoutes {
public:
    // `real_templates_dir` is the templates directory with every link resolved.
    ServiceRoutes(const ServiceSettings& settings, std::string real_templates_dir, DigestPool& pool,
                  const LinkMaker& links);

    struct Answer {
        HttpReply reply;
        bool login_failed = false;
    };
    Answer answer(const HttpRequest& request) const;

private:
    HttpReply answer_authenticated(const std::string& method, const std::string& path, const std::string& body) const;

    const ServiceSettings& settings_;
    std::string real_templates_dir_;
    DigestPool& pool_;
    const LinkMaker& links_;
    Credentials credentials_;
};

}  // namespace vmr::service
