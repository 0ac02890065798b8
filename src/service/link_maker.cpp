#include "service/link_maker.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error_text.hpp"
#include "base/hex.hpp"
#include "base/read_link.hpp"

namespace vmr::service {
namespace {

std::string temporary_name() {
    unsigned char random[8];
    RAND_bytes(random, sizeof random);
    return ".vmr-link-" + to_hex(random);
}

}  // namespace

LinkMaker::LinkMaker(const std::string& link_dir)
    : dir_(::open(link_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Result<LinkMaker::Outcome> LinkMaker::make(const std::string& link_name, const std::string& target) const {
    struct stat st {};
    if (::fstatat(dir_.get(), link_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode)) return Outcome::occupied;
        if (read_link(dir_.get(), link_name) == target) return Outcome::already_there;
    }

    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_name();
        if (::symlinkat(target.c_str(), dir_.get(), temporary.c_str()) == 0) break;
        if (errno != EEXIST || attempt == 3) return fail(errno_text("symlink"));
    }
    // Whatever is at the name now, only a link may leave it. Nothing there: the new link goes in
    // only if the name is still free. Something there: it trades places with the new link, and
    // goes back at once unless it came out as a link.
    const auto undo = [&](const std::string& what) {
        const std::string error = errno_text(what);
        ::unlinkat(dir_.get(), temporary.c_str(), 0);
        return Result<Outcome>(fail(error));
    };
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_NOREPLACE) == 0)
            return Outcome::created;
        if (errno != EEXIST) return undo("rename");
        if (::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;  // gone again meanwhile: the name is free once more
            return undo("rename (exchange)");
        }
        if (::fstatat(dir_.get(), temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            ::unlinkat(dir_.get(), temporary.c_str(), 0);
            return Outcome::created;
        }
        // Someone may have removed our link from the name meanwhile; then the file simply moves back.
        const bool back =
            ::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_EXCHANGE) == 0 ||
            (errno == ENOENT &&
             ::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_NOREPLACE) == 0);
        if (!back)
            return fail(errno_text("cannot put back the file found at the link's name (now " + temporary + ")"));
        // Normally our link came back; a writer racing us again gets its file kept under the temporary name.
        if (::fstatat(dir_.get(), temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            ::unlinkat(dir_.get(), temporary.c_str(), 0);
        return Outcome::occupied;
    }
    return undo("rename (the name kept changing)");
}

}  // namespace vmr::service
