#pragma once

#include <string>
#include <string_view>

#include "service/digests/digest_pool.hpp"
#include "service/http/json_reply.hpp"
#include "service/http/request_parser.hpp"
#include "service/links/link_maker.hpp"
#include "service/service_settings.hpp"

namespace vmr::service {

// The path of a request target: the query cut off and %XX escapes decoded.
std::string path_of(std::string_view target);

// The route a request's path is counted under: the endpoint's path, or "other" for every other
// path, so that what a client sends never makes a series of its own.
std::string_view route_of(std::string_view path);

// The answer to a request without acceptable credentials, whatever was wrong with them.
JsonReply login_required_reply();

// The service's answers to authenticated requests: the three endpoints. Knows nothing of
// connections or credentials; each call answers one whole request at once, without waiting for
// a digest.
class ServiceRoutes {
public:
    // `real_templates_dir` is the templates directory with every link resolved.
    ServiceRoutes(const ServiceSettings& settings, std::string real_templates_dir, DigestPool& pool,
                  const LinkMaker& links);

    // Only for a request whose credentials were accepted.
    JsonReply answer(const HttpRequest& request) const;

private:

    const ServiceSettings& settings_;
    std::string real_templates_dir_;
    DigestPool& pool_;
    const LinkMaker& links_;
};

}  // namespace vmr::service
