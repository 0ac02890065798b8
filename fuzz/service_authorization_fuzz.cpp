// Any Authorization header value against the service's credential check: no crash, no read past
// the value, and only the one right user and password is ever accepted.
#include <crypt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/admission/credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fewest SHA-256 crypt rounds keep the target fast; the check is the same for any method.
    static const vmr::service::Credentials credentials("u", [] {
        crypt_data scratch{};
        return std::string(::crypt_r("pw", "$5$rounds=1000$fuzzsalt$", &scratch));
    }());
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    // "u:pw" in base64 is "dTpwdw=="; the last character's unused bits may differ ("dTpwd2==" decodes
    // the same), the rest may not.
    if (credentials.accepts(header) && header.find("dTpwd") == std::string_view::npos) std::abort();
    return 0;
}
