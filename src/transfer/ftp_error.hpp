#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vmr {

// A failure of an FTP session, of its data connection, or of the download that runs on them, the
// local file's included: the one exception the session's functions throw between themselves, and
// MyFTP turns into a result. For a refusal by the server the message is the whole reply text, code
// and text, every line of a multi-line reply.
//
// `passing` marks a failure that a new session may not meet again: the network, a wait that ran
// out, a server that said it cannot serve just now. Everything else (a refusal, a certificate, a
// size that does not fit, the local disk) is lasting, and a download does not try again after it.
class FtpError : public std::runtime_error {
public:
    explicit FtpError(const std::string& message, bool passing = false)
        : std::runtime_error(message), passing_(passing) {}

    bool passing() const { return passing_; }

private:
    bool passing_;
};

// The failure of `steps`, if any, kept whole: whether it may pass decides what a download does
// next. Anything else the standard library may throw (no memory, no thread) becomes a lasting one.
template <typename Steps>
std::optional<FtpError> caught(Steps&& steps) {
    try {
        std::forward<Steps>(steps)();
        return std::nullopt;
    } catch (const FtpError& e) {
        return e;
    } catch (const std::exception& e) {
        return FtpError(e.what());
    }
}

// The failure a refused reply makes: passing for the replies by which a server says it cannot
// serve now (421, 425, 426, 450, 451), lasting for every other.
FtpError reply_refused(std::string_view reply);

}  // namespace vmr
