#pragma once

#include <stdexcept>

namespace vmr {

// A failure of an FTP session, of its data connection, or of the download that runs on them, the
// local file's included: the one exception the session's functions throw between themselves, and
// MyFTP turns into a result. For a refusal by the server the message is the whole reply text, code
// and text, every line of a multi-line reply.
class FtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vmr
