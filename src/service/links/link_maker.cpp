#include "service/links/link_maker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/error_text.hpp"
#include "base/hex.hpp"
#include "base/read_link.hpp"

namespace vmr::service {
namespace {

constexpr std::string_view kTemporaryPrefix = ".vmr-link-";
constexpr size_t kTemporaryRandomBytes = 8;

std::string temporary_name() {
    unsigned char random[kTemporaryRandomBytes];
    RAND_bytes(random, sizeof random);
    return std::string(kTemporaryPrefix) + to_hex(random);
}

bool is_temporary_name(std::string_view name) {
    if (!name.starts_with(kTemporaryPrefix) || name.size() != kTemporaryPrefix.size() + 2 * kTemporaryRandomBytes)
        return false;
    for (char c : name.substr(kTemporaryPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Removes a name in the directory, whatever is there; a directory only when it is empty.
void remove_entry(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

LinkMaker::LinkMaker(const std::string& link_dir, std::string real_templates_dir)
    : dir_(::open(link_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      inside_(real_templates_dir == "/" ? "/" : std::move(real_templates_dir) + "/") {}

LinkMaker::AtName LinkMaker::what_is_at(const std::string& name) const {
    struct stat st {};
    if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? AtName::nothing : AtName::other;
    if (!S_ISLNK(st.st_mode)) return AtName::other;
    const auto target = read_link(dir_.get(), name);
    return target && target->size() > inside_.size() && target->starts_with(inside_) ? AtName::ours : AtName::other;
}

Result<LinkMaker::Outcome> LinkMaker::make(const std::string& link_name, const std::string& target) const {
    const AtName before = what_is_at(link_name);
    if (before == AtName::other) return Outcome::occupied;
    if (before == AtName::ours && read_link(dir_.get(), link_name) == target) return Outcome::already_there;

    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_name();
        if (::symlinkat(target.c_str(), dir_.get(), temporary.c_str()) == 0) break;
        if (errno != EEXIST || attempt == 3) return fail(errno_text("symlink"));
    }
    const auto undo = [&](const std::string& what) {
        const std::string error = errno_text(what);
        ::unlinkat(dir_.get(), temporary.c_str(), 0);
        return Result<Outcome>(fail(error));
    };
    // What is under the temporary name goes to the link's name, and what is there (if anything) to
    // the temporary name: by exchange while the name is taken, by a plain move once it is free,
    // however the two alternate, within bounds.
    const auto put_back = [&] {
        for (int tries = 0; tries < 4; ++tries) {
            if (::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_EXCHANGE) == 0)
                return true;
            if (errno != ENOENT) return false;
            if (::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_NOREPLACE) == 0)
                return true;
            if (errno != EEXIST) return false;
        }
        return false;
    };
    // Only a link of ours may leave the name. Nothing there: the new link goes in only if the name
    // is still free. A link of ours there: it trades places with the new link. Should something
    // else have taken the name between the look and the trade, it goes back at once.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_NOREPLACE) == 0)
            return Outcome::created;
        if (errno != EEXIST) return undo("rename");
        const AtName there = what_is_at(link_name);
        if (there == AtName::nothing) continue;  // gone again meanwhile: the name is free once more
        if (there == AtName::other) {
            ::unlinkat(dir_.get(), temporary.c_str(), 0);
            return Outcome::occupied;
        }
        if (::renameat2(dir_.get(), temporary.c_str(), dir_.get(), link_name.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;
            return undo("rename (exchange)");
        }
        if (what_is_at(temporary) == AtName::ours) {
            ::unlinkat(dir_.get(), temporary.c_str(), 0);
            return Outcome::created;
        }
        if (!put_back())
            return fail(errno_text("cannot put back the file found at the link's name; it is kept as " + temporary));
        // Normally our link came back. If instead a writer removed it from the name meanwhile and
        // put something else there, that is what came out: the name gets it back, as that writer
        // left it, and the older file, which only one of the two could keep, goes.
        if (what_is_at(temporary) == AtName::other && !put_back())
            return fail(errno_text("cannot put back the file found at the link's name; it is kept as " + temporary));
        remove_entry(dir_.get(), temporary);
        return Outcome::occupied;
    }
    return undo("rename (the name kept changing)");
}

void LinkMaker::remove_leftovers() const {
    // A descriptor of its own: reading a directory moves the offset of the descriptor read.
    const int fd = ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const std::unique_ptr<DIR, decltype(&::closedir)> listing(::fdopendir(fd), &::closedir);  // owns fd from here
    if (!listing) {
        ::close(fd);
        return;
    }
    // Only a link of ours: anything else under such a name was moved aside from someone else's name.
    while (const dirent* entry = ::readdir(listing.get()))
        if (is_temporary_name(entry->d_name) && what_is_at(entry->d_name) == AtName::ours)
            ::unlinkat(dir_.get(), entry->d_name, 0);
}

}  // namespace vmr::service
