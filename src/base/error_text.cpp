/*
 * Turns errno values and queued OpenSSL errors into text for messages.
 */
#include "base/error_text.hpp"

#include <openssl/err.h>

#include <cstring>

#include "base/locale_text.hpp"

namespace vmr {

std::string strerror_text(int error) { return from_locale_encoding(std::strerror(error)); }

std::string errno_text(std::string_view what, int error) {
    std::string text(what);
    text += ": ";
    text += strerror_text(error);
    return text;
}

std::string openssl_error_text(std::string_view fallback) {
    std::string text;
    // ERR_get_error removes the entry it returns and gives 0 once the queue is empty; two entries
    // become "first; second".
    while (const unsigned long code = ERR_get_error()) {
        char one[256];
        ERR_error_string_n(code, one, sizeof one);
        text += (text.empty() ? "" : "; ") + std::string(one);
    }
    return text.empty() ? std::string(fallback) : text;
}

}  // namespace vmr
