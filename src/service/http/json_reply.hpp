#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

#include <nlohmann/json.hpp>

namespace vmr::service {

// Every answer of the service is a JSON body; errors carry {"error": "..."}.
using JsonReply = boost::beast::http::response<boost::beast::http::string_body>;

JsonReply json_reply(boost::beast::http::status status, const nlohmann::json& body);
JsonReply error_reply(boost::beast::http::status status, const std::string& message);

// The answers the server gives on its own, before a request reaches the service's routes: a
// request it refuses to read further, and a password check it has no room for (503) or no budget
// for (429).
JsonReply refusal_reply(boost::beast::http::status status);
JsonReply busy_reply(const std::string& message, int retry_after_seconds,
                     boost::beast::http::status status = boost::beast::http::status::service_unavailable);

}  // namespace vmr::service
