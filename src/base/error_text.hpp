#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace vmr {

// The system's text for error, as the C library words it in the locale's language, in UTF-8.
std::string strerror_text(int error = errno);

// "what: <the system's text for error>".
std::string errno_text(std::string_view what, int error = errno);

// The errors OpenSSL queued for this thread, oldest first and joined by "; ", or `fallback` when
// none is queued. The queue is emptied, so the next failure starts from a clean slate.
std::string openssl_error_text(std::string_view fallback);

}  // namespace vmr
