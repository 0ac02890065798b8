/*
 * Builds the service's JSON answers in layers: json_reply makes the message, error_reply wraps a
 * text for it, and refusal_reply and busy_reply go through error_reply, so content type and
 * escaping are settled in one place.
 */
#include "service/http/json_reply.hpp"

#include <boost/beast/http/field.hpp>

namespace vmr::service {

namespace http = boost::beast::http;

JsonReply json_reply(http::status status, const nlohmann::json& body) {
    JsonReply reply(status, 11);
    reply.set(http::field::content_type, "application/json");
    // Compact, with characters beyond ASCII written as escapes; dump throws on a string that is
    // not valid UTF-8, so error texts must be.
    reply.body() = body.dump(-1, ' ', true);
    return reply;
}

JsonReply error_reply(http::status status, const std::string& message) {
    return json_reply(status, nlohmann::json{{"error", message}});
}

JsonReply refusal_reply(http::status status) {
    switch (status) {
        case http::status::bad_request: return error_reply(status, "bad request");
        case http::status::payload_too_large: return error_reply(status, "request body too large");
        case http::status::uri_too_long: return error_reply(status, "request target too long");
        case http::status::expectation_failed: return error_reply(status, "expectation failed");
        case http::status::request_header_fields_too_large:
            return error_reply(status, "request header fields too large");
        // A status without a text of its own still goes out unchanged.
        default: return error_reply(status, "request failed");
    }
}

JsonReply busy_reply(const std::string& message, int retry_after_seconds, http::status status) {
    JsonReply reply = error_reply(status, message);
    reply.set(http::field::retry_after, std::to_string(retry_after_seconds));
    return reply;
}

}  // namespace vmr::service
