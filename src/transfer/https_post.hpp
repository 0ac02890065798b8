#pragma once

#include <string>

#include "base/result.hpp"

namespace vmr {

// One POST of a JSON body over verified TLS with HTTP Basic credentials.
struct JsonPost {
    std::string url;       // https only; must not carry credentials of its own
    std::string body;      // sent byte for byte as "application/json"
    std::string user;
    std::string password;  // handed to libcurl only, never part of the address
    std::string ca_file;   // empty: the system's trust store
    int timeout_seconds = 120;  // for the whole exchange, connection included
};

// Far above any real reply of the service (a few hundred bytes); a larger body fails the request
// rather than grow the tool's memory without end.
inline constexpr size_t kMaxReplyBody = 1 << 20;

struct HttpReply {
    long status = 0;
    std::string body;  // the bytes as received
};

// Whether `url` is an address post_json can use: one libcurl parses, with a host, a port (where
// one is given) from 1 to 65535, and no credentials of its own. The failure says what is wrong.
Result<> check_service_address(const std::string& url);

// Sends the request and waits for the whole reply. Any reply, whatever its status, is a reply;
// everything that keeps one from arriving (address, connection, TLS, certificate, time limit)
// comes back as a failure with libcurl's own description. A body beyond kMaxReplyBody is a failure.
Result<HttpReply> post_json(const JsonPost& request);

}  // namespace vmr
