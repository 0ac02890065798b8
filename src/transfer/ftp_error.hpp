#pragma once

#include <stdexcept>

namespace vmr {

// A failure of an FTP session or of its data connection. For a refusal by the server the
// message is the whole reply text, code and text, every line of a multi-line reply.
class FtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vmr
