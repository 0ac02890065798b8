#include "service/service_routes.hpp"

#include <expected>
#include <optional>

#include "protocol/service_protocol.hpp"
#include "service/service_log.hpp"
#include "service/template_file.hpp"

namespace vmr::service {
namespace {

using nlohmann::json;

bool is_endpoint(const std::string& path) {
    return path == protocol::kSubmitMd5Path || path == protocol::kCheckMd5Path || path == protocol::kCreateSymlinkPath;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The template name from a request body, or the error reply.
std::expected<std::string, HttpReply> file_name_of(const std::string& text) {
    const std::string member(protocol::kFileName);
    json body = json::parse(text, nullptr, false);
    if (body.is_discarded()) return std::unexpected(HttpReply::error(400, "the body is not valid JSON"));
    if (!body.is_object() || !body.contains(member) || !body[member].is_string())
        return std::unexpected(
            HttpReply::error(400, "the body must be a JSON object with a text member \"" + member + "\""));
    return body[member].get<std::string>();
}

HttpReply digest_reply(const DigestPool::Answer& answer, const char* waiting) {
    switch (answer.state) {
        case DigestPool::State::known:
            return HttpReply::json(200, json{{std::string(protocol::kMd5), answer.text}});
        case DigestPool::State::queued:
        case DigestPool::State::in_progress:
            return HttpReply::json(202, json{{"status", waiting}});
        case DigestPool::State::failed:
            return HttpReply::error(500, "the digest could not be computed: " + answer.text);
        case DigestPool::State::busy:
            break;
    }
    HttpReply busy = HttpReply::error(503, "too many digests waiting");
    busy.headers.emplace_back("Retry-After", "30");
    return busy;
}

}  // namespace

std::string path_of(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string path;
    for (size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size() && hex_value(target[i + 1]) >= 0 &&
            hex_value(target[i + 2]) >= 0) {
            path += static_cast<char>(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2]));
            i += 2;
        } else {
            path += target[i];
        }
    }
    return path;
}

ServiceRoutes::ServiceRoutes(const ServiceSettings& settings, std::string real_templates_dir, DigestPool& pool,
                             const LinkMaker& links)
    : settings_(settings),
      real_templates_dir_(std::move(real_templates_dir)),
      pool_(pool),
      links_(links),
      credentials_(settings.user, settings.password_hash) {}

ServiceRoutes::Answer ServiceRoutes::answer(const HttpRequest& request) const {
    // Every request is authenticated first, before anything about paths or templates is revealed.
    if (!credentials_.accepts(request.authorization)) {
        HttpReply refused = HttpReply::error(401, "authentication required");
        refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"vm-reimage-service\", charset=\"UTF-8\"");
        return {std::move(refused), true};
    }
    return {answer_authenticated(request.method, path_of(request.target), request.body), false};
}

HttpReply ServiceRoutes::answer_authenticated(const std::string& method, const std::string& path,
                                              const std::string& body) const {
    if (!is_endpoint(path)) return HttpReply::error(404, "not found");
    if (method != "POST") {
        HttpReply wrong = HttpReply::error(405, "method not allowed");
        wrong.headers.emplace_back("Allow", "POST");
        return wrong;
    }
    auto name = file_name_of(body);
    if (!name) return std::move(name.error());
    const std::string& file_name = *name;

    auto opened = open_template(real_templates_dir_, file_name);
    if (!opened) {
        if (opened.error() == TemplateProblem::bad_name) return HttpReply::error(400, "file_name must be a plain file name");
        return HttpReply::error(404, "no such template");
    }
    OpenTemplate file = *std::move(opened);
    if (path == protocol::kSubmitMd5Path) return digest_reply(pool_.request(std::move(file)), "queued");
    if (path == protocol::kCheckMd5Path) return digest_reply(pool_.request(std::move(file)), "pending");

    const std::string link_name = settings_.link_prefix + file_name;
    if (!is_plain_file_name(link_name)) return HttpReply::error(400, "file_name is too long for a link name");
    const auto result = links_.make(link_name, file.real_path);
    switch (result.outcome) {
        case LinkMaker::Outcome::created:
            return HttpReply::json(201, json{{"link", link_name}});
        case LinkMaker::Outcome::already_there:
            return HttpReply::json(200, json{{"link", link_name}});
        case LinkMaker::Outcome::occupied:
            return HttpReply::error(409, "a file that is not a link already has the link's name");
        case LinkMaker::Outcome::failed:
            break;
    }
    log_line("link " + printable(link_name) + " not created: " + result.error);
    return HttpReply::error(500, "the link could not be created");
}

}  // namespace vmr::service
