#pragma once

#include <string>

#include "transfer/ftps_session.hpp"

namespace vmr {

// What a run has settled before its domain is touched: the answers, the link's name and what the
// template must be. Borrowed from the run that asked for them, the password included.
struct PreparedReimage {
    const std::string& vm_name;
    const std::string& template_file;
    const std::string& ftp_user;
    const std::string& ftp_password;
    const std::string& softlinkfile;
    const ExpectedTemplate& expected;
};

}  // namespace vmr
