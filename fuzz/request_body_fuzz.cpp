// Any template name into the request body: the body is pure ASCII, is exactly one JSON object
// with the one member "file_name", and that member reads back as the name (each invalid UTF-8
// byte as U+FFFD), so the service is always asked about the file the operator named.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/service_client.hpp"
#include "transfer/service_reply.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string body = vmr::request_body(name);
    for (const char c : body) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) std::abort();
    }
    const auto parsed = vmr::Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1 || !parsed.contains("file_name") ||
        !parsed["file_name"].is_string())
        std::abort();
    if (parsed["file_name"].get<std::string>() != vmr::valid_utf8(name)) std::abort();
    return 0;
}
