#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vmr::service {

// One answer of the service: a status, a JSON body and the few headers some answers carry.
struct HttpReply {
    int status = 500;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpReply json(int status, const nlohmann::json& body);
    static HttpReply error(int status, const std::string& message);
};

// The error answers the server makes on its own, before a request reaches the service's routes.
HttpReply transport_error(int status);

// The whole reply as sent, status line to body, so it leaves in one write (no small header packet
// waiting on the peer's delayed ACK). A reply to HEAD carries the length but not the body.
std::string wire_text(const HttpReply& reply, bool keep_alive, bool head_only = false);

}  // namespace vmr::service
