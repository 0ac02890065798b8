// Any bytes from a server, cut into any chunks: replies or FtpError, never a crash or a line
// over the limit. Any text as a command: refused, or encoded so that decoding gives it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/ftp_error.hpp"
#include "transfer/ftp_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The first byte sets the chunk size, so that line ends fall across chunk edges.
    const size_t chunk = input.empty() ? 1 : static_cast<unsigned char>(input[0]) % 64 + 1;
    vmr::FtpReplyReader reader;
    try {
        for (size_t at = 0; at < input.size(); at += chunk) {
            reader.feed(input.substr(at, chunk));
            while (auto reply = reader.next()) {
                // Every line of a reply is at most 8191 characters, each one at most two UTF-8 bytes.
                size_t start = 0;
                for (;;) {
                    const size_t end = reply->find('\n', start);
                    const size_t length = (end == std::string::npos ? reply->size() : end) - start;
                    if (length > 2 * (vmr::kMaxReplyLine - 1)) std::abort();
                    if (end == std::string::npos) break;
                    start = end + 1;
                }
            }
        }
    } catch (const vmr::FtpError&) {
    }

    try {
        const std::string wire = vmr::encode_command(input);
        if (wire.size() < 2 || wire.substr(wire.size() - 2) != "\r\n") std::abort();
        const std::string_view body(wire.data(), wire.size() - 2);
        if (body.find_first_of("\r\n") != std::string_view::npos) std::abort();
        if (vmr::latin1_to_utf8(body) != input) std::abort();
    } catch (const vmr::FtpError&) {
    }
    return 0;
}
