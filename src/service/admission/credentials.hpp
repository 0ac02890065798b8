#pragma once

#include <string>
#include <string_view>

namespace vmr::service {

// Checks HTTP Basic credentials against the configured user and password hash. Holds no
// plain password; every check costs the same whether the user, the password or both are wrong.
class Credentials {
public:
    Credentials(std::string user, std::string password_hash);

    // `authorization` is the whole value of the Authorization header (possibly empty).
    bool accepts(std::string_view authorization) const;

private:
    std::string user_digest_;  // SHA-256 of the user name, so names of any length compare in fixed time
    std::string password_hash_;
};

}  // namespace vmr::service
