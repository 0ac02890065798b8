// Any reply text into the SIZE, PASV and EPSV readers: a value or an FtpError, never a crash,
// and a port is always one a connection can be made to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/ftp_error.hpp"
#include "transfer/ftp_replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    try {
        (void)vmr::parse_size_reply(reply);
    } catch (const vmr::FtpError&) {
    }
    for (auto parse : {vmr::parse_pasv_port, vmr::parse_epsv_port}) {
        try {
            const int port = parse(reply);
            if (port < 1 || port > 65535) std::abort();
        } catch (const vmr::FtpError&) {
        }
    }
    return 0;
}
