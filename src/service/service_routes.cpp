/*
 * Maps one parsed HTTP request to one JSON reply. The target is decoded to a path, the path and
 * method are checked, the body yields a template name, and the template is opened before anything
 * is done with it. Two of the endpoints then ask the digest pool for its status and the third asks
 * the link maker for a link. Each failure on the way returns its own status code at once, so later
 * steps can rely on the earlier ones having passed.
 */
#include "service/service_routes.hpp"

#include <boost/beast/http/field.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "base/error_text.hpp"
#include "protocol/service_protocol.hpp"
#include "service/digests/template_file.hpp"
#include "service/http/http_limits.hpp"
#include "service/service_log.hpp"

namespace vmr::service {
namespace {

using nlohmann::json;
namespace http = boost::beast::http;

// The match is exact, so a trailing slash makes another path. Both route_of and answer use this
// test, which keeps the paths that are counted by name the same as those that are served.
bool is_endpoint(std::string_view path) {
    return path == protocol::kSubmitMd5Path || path == protocol::kCheckMd5Path || path == protocol::kCreateSymlinkPath;
}

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, so a caller must
// test the sign before using the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The template name from a request body, or the error reply.
std::expected<std::string, JsonReply> file_name_of(const std::string& text) {
    const std::string member(protocol::kFileName);
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, and
    // that has to be tested before the value is used.
    json body = json::parse(text, nullptr, false);
    if (body.is_discarded())
        return std::unexpected(error_reply(http::status::bad_request, "the body is not valid JSON"));
    // The order matters: looking up a member throws on JSON that is not an object, and on an
    // object without it the lookup would insert a null. An empty text passes here and is left to
    // open_template.
    if (!body.is_object() || !body.contains(member) || !body[member].is_string())
        return std::unexpected(error_reply(http::status::bad_request,
                                           "the body must be a JSON object with a text member \"" + member + "\""));
    return body[member].get<std::string>();
}

// `size`: the size of the file the digest belongs to, which is the file asked about.
JsonReply digest_reply(const DigestPool::Status& status, std::uint64_t size, const char* waiting) {
    switch (status.state) {
        case DigestPool::State::known:
            return json_reply(http::status::ok,
                              json{{std::string(protocol::kMd5), status.text}, {std::string(protocol::kSize), size}});
        case DigestPool::State::queued:
        case DigestPool::State::in_progress:
            return json_reply(http::status::accepted, json{{"status", waiting}});
        case DigestPool::State::failed:
            return error_reply(http::status::internal_server_error, "the digest could not be computed: " + status.text);
        case DigestPool::State::busy:
            break;
    }
    return busy_reply("too many digests waiting", 30);
}

}  // namespace

std::string path_of(std::string_view target) {
    // The query is cut before decoding, so an escaped %3F becomes a question mark within the path
    // and does not start a query. Without a '?' the whole target is kept.
    target = target.substr(0, target.find('?'));
    std::string path;
    for (size_t i = 0; i < target.size(); ++i) {
        // For "%2F" the digits give 2 * 16 + 15 = 47, which is '/'. An incomplete or invalid
        // escape such as "%4" or "%zz" is copied as it stands. Decoding happens once: "%2541"
        // becomes "%41".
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

// For an endpoint the result is a view of the caller's own text, so that text must outlive it.
std::string_view route_of(std::string_view path) { return is_endpoint(path) ? path : "other"; }

ServiceRoutes::ServiceRoutes(const ServiceSettings& settings, std::string real_templates_dir, DigestPool& pool,
                             const LinkMaker& links)
    : settings_(settings),
      real_templates_dir_(std::move(real_templates_dir)),
      pool_(pool),
      links_(links) {}

JsonReply login_required_reply() {
    JsonReply refused = error_reply(http::status::unauthorized, "authentication required");
    refused.set(http::field::www_authenticate, "Basic realm=\"vm-reimage-service\", charset=\"UTF-8\"");
    return refused;
}

JsonReply ServiceRoutes::answer(const HttpRequest& request) const {
    const std::string path = path_of(request.target);
    // The path is judged before the method, so a GET for an unknown path gets 404 and not 405.
    if (!is_endpoint(path)) return error_reply(http::status::not_found, "not found");
    if (request.method != "POST") {
        JsonReply wrong = error_reply(http::status::method_not_allowed, "method not allowed");
        wrong.set(http::field::allow, "POST");
        return wrong;
    }
    auto name = file_name_of(request.body);
    if (!name) return std::move(name.error());
    const std::string& file_name = *name;

    auto opened = open_template(real_templates_dir_, file_name);
    if (!opened) {
        switch (opened.error().kind) {
            case TemplateProblem::bad_name:
                return error_reply(http::status::bad_request, "file_name must be a plain file name");
            case TemplateProblem::not_found:
                return error_reply(http::status::not_found, "no such template");
            case TemplateProblem::unavailable:
                break;
        }
        // Out of descriptors, most likely: the template may well exist, and the host should ask again.
        const std::string reason = errno_text("open", opened.error().error);
        // The name is the client's text and JSON can carry line breaks in it, so it goes through
        // visible_log_text before it reaches the log.
        log_line("template " + visible_log_text(file_name) + " cannot be opened: " + reason);
        return busy_reply("the template cannot be opened now: " + reason, limits::kUnopenedTemplateRetryAfterSeconds);
    }
    const OpenTemplate& file = *opened;
    const std::uint64_t size = file.identity.size;
    if (path == protocol::kSubmitMd5Path) return digest_reply(pool_.request(file_name, file), size, "queued");
    // This makes the same pool request as a submission, so asking for a digest that was never
    // submitted requests it too; only the word for a waiting digest differs.
    if (path == protocol::kCheckMd5Path) return digest_reply(pool_.request(file_name, file), size, "pending");

    // The name alone was accepted when the template was opened, but the prefix makes it longer, so
    // the joined name is tested again.
    const std::string link_name = settings_.link_prefix + file_name;
    if (!is_plain_file_name(link_name))
        return error_reply(http::status::bad_request, "file_name is too long for a link name");
    const auto made = links_.make(link_name, file.real_path);
    if (!made) {
        log_line("link " + visible_log_text(link_name) + " not created: " + made.error().message);
        return error_reply(http::status::internal_server_error, "the link could not be created");
    }
    // Repeating a request for a link that is already there succeeds with 200 and the same body as
    // the first 201, so a client can ask again after losing a reply.
    switch (*made) {
        case LinkMaker::Outcome::created:
            return json_reply(http::status::created, json{{"link", link_name}});
        case LinkMaker::Outcome::already_there:
            return json_reply(http::status::ok, json{{"link", link_name}});
        case LinkMaker::Outcome::occupied:
            break;
    }
    return error_reply(http::status::conflict, "something the service did not make already has the link's name");
}

}  // namespace vmr::service
