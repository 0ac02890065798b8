#include "peers/test_account.hpp"

#include <stdexcept>

#include "support/child.hpp"

namespace vmr::test {

namespace fs = std::filesystem;

std::string make_account_home(const fs::path& dir) {
    fs::permissions(dir, fs::perms(0755));
    const fs::path home = dir / "home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms(0755));
    return home.string();
}

std::string password_hash(const std::string& password) {
    Finished made = run_command({"openssl", "passwd", "-6", "-stdin"}, password + "\n");
    if (made.status != 0) throw std::runtime_error("openssl passwd failed: " + made.err);
    while (!made.out.empty() && (made.out.back() == '\n' || made.out.back() == '\r')) made.out.pop_back();
    return made.out;
}

}  // namespace vmr::test
