#include "service/link_maker.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/error_text.hpp"
#include "base/hex.hpp"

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
    return ".vmr-link-" + to_hex(random);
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
        if (errno != EEXIST || attempt == 3) return {Outcome::failed, errno_text("symlink")};
    }
    // Whatever is at the name now, only a link may leave it. Nothing there: the new link goes in
    // only if the name is still free. Something there: it trades places with the new link, and
    // goes back at once unless it came out as a link.
    const auto undo = [&](const std::string& what) {
        const std::string error = errno_text(what);
        ::unlinkat(dir_.get(), temporary.c_str(), 0);
        return Result{Outcome::failed, error};
    };
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_NOREPLACE) == 0)
            return {Outcome::created, {}};
        if (errno != EEXIST) return undo("rename");
        if (::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;  // gone again meanwhile: the name is free once more
            return undo("rename (exchange)");
        }
        if (::fstatat(dir_.get(), temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            ::unlinkat(dir_.get(), temporary.c_str(), 0);
            return {Outcome::created, {}};
        }
        // Someone may have removed our link from the name meanwhile; then the file simply moves back.
        const bool back =
            ::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_EXCHANGE) == 0 ||
            (errno == ENOENT &&
             ::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_NOREPLACE) == 0);
        if (!back)
            return {Outcome::failed,
                    errno_text("cannot put back the file found at the link's name (now " + temporary + ")")};
        // Normally our link came back; a writer racing us again gets its file kept under the temporary name.
        if (::fstatat(dir_.get(), temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            ::unlinkat(dir_.get(), temporary.c_str(), 0);
        return {Outcome::occupied, {}};
    }
    return undo("rename (the name kept changing)");
}

}  // namespace vmr::service
