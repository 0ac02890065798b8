#pragma once

#include <string>

#include "base/clock.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"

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

// The re-image that downloads first, from the disk lookup on: the domain keeps running while the
// template is fetched beside its image and verified, and is stopped only to swap the two. Every
// failure up to the verified download leaves the domain running on its untouched image. Step
// numbers follow the order in which the steps run. Returns the exit status.
int run_download_first(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock);

}  // namespace vmr
