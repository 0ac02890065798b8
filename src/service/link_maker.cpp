#include "service/link_maker.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace vmr::service {
namespace {

std::string read_link(int dir, const std::string& name) {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return {};
    return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string temporary_name() {
    unsigned char random[8];
    RAND_bytes(random, sizeof random);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".vmr-link-";
    for (unsigned char b : random) {
        name += kHex[b >> 4];
        name += kHex[b & 0xF];
    }
    return name;
}

}  // namespace

LinkMaker::LinkMaker(const std::string& link_dir)
    : dir_(::open(link_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

LinkMaker::Result LinkMaker::make(const std::string& link_name, const std::string& target) const {
    struct stat st {};
    if (::fstatat(dir_.get(), link_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode)) return {Outcome::occupied, {}};
        if (read_link(dir_.get(), link_name) == target) return {Outcome::already_there, {}};
    }

    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_name();
        if (::symlinkat(target.c_str(), dir_.get(), temporary.c_str()) == 0) break;
        if (errno != EEXIST || attempt == 3) return {Outcome::failed, std::string("symlink: ") + std::strerror(errno)};
    }
    // Between the check above and here another writer may have put a file under the name; RENAME_NOREPLACE
    // cannot help (a stale link must be replaced), so the check is repeated as close as possible.
    if (::fstatat(dir_.get(), link_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
        ::unlinkat(dir_.get(), temporary.c_str(), 0);
        return {Outcome::occupied, {}};
    }
    if (::renameat(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str()) != 0) {
        const std::string error = std::string("rename: ") + std::strerror(errno);
        ::unlinkat(dir_.get(), temporary.c_str(), 0);
        return {Outcome::failed, error};
    }
    return {Outcome::created, {}};
}

}  // namespace vmr::service
