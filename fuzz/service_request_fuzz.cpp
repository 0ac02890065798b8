// Any bytes as a request to the service's parser, fed in two pieces as a connection might: no
// crash, the body never beyond its limit, and whatever it keeps is shown in the log without a
// raw control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/visible_text.hpp"
#include "service/http/http_limits.hpp"
#include "service/http/request_parser.hpp"
#include "service/service_routes.hpp"

namespace {

void check_printable(const std::string& text) {
    for (const unsigned char c : vmr::visible_log_text(text, text.size()))
        if (c < 0x20 || c == 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t split = size ? data[0] % (size + 1) : 0;
    vmr::service::RequestParser parser;
    boost::beast::error_code ec;
    std::string pending;
    for (const std::string& piece : {bytes.substr(0, split), bytes.substr(split)}) {
        pending += piece;
        for (size_t used = 1; used && !pending.empty() && !ec && !parser.is_done();) {
            used = parser.put(boost::asio::buffer(pending), ec);
            if (ec == boost::beast::http::error::need_more) ec = {};
            pending.erase(0, used);
        }
    }
    const auto& request = parser.request();
    if (request.body.size() > vmr::service::limits::kBodyBytes) std::abort();
    check_printable(request.method);
    check_printable(vmr::service::path_of(request.target));
    return 0;
}
