#pragma once

#include <filesystem>
#include <string>

namespace vmr::test {

// What the tests' real servers need for their one account.

// Makes `dir` reachable and `dir`/home the login directory of an FTP account that runs as
// uid 65534; returns its path.
std::string make_account_home(const std::filesystem::path& dir);
// The `openssl passwd -6` hash of a password, made without putting the password in an argv.
std::string password_hash(const std::string& password);

}  // namespace vmr::test
