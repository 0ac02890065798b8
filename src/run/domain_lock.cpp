#include "run/domain_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/error_text.hpp"
#include "base/md5_digest.hpp"

namespace vmr {
namespace {

// NAME_MAX is 255; ".lock" and the digest's room included.
constexpr size_t kMaxStem = 200;

bool plain_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

Result<> make_directory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return {};
    return fail(errno_text("cannot create " + path));
}

std::string md5_hex(std::string_view text) {
    auto digest = Md5Digest::start();
    if (!digest || !digest->update(text)) return "0";
    return digest->hex_digest().value_or("0");
}

}  // namespace

std::string domain_lock_path(std::string_view lock_dir, std::string_view vm_name) {
    std::string stem;
    for (const unsigned char c : vm_name) {
        if (plain_byte(c)) {
            stem += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            stem += escaped;
        }
    }
    // "." and ".." are names too; the lock's suffix keeps them from naming a directory.
    if (stem.size() > kMaxStem) stem = stem.substr(0, kMaxStem - 33) + "-" + md5_hex(vm_name);
    return std::string(lock_dir) + "/" + stem + ".lock";
}

std::expected<FileLock, FileLock::Refusal> lock_domain(std::string_view lock_dir, std::string_view vm_name) {
    const std::string dir(lock_dir);
    // /run/lock is made at boot on most systems; where it is not, it is made as they make it.
    const auto slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = dir.substr(0, slash);
        struct stat info {};
        if (::stat(parent.c_str(), &info) != 0) {
            if (auto made = make_directory(parent, 01777); !made)
                return std::unexpected(FileLock::Refusal{false, {}, made.error().message});
            ::chmod(parent.c_str(), 01777);  // the umask may have taken bits off
        }
    }
    if (auto made = make_directory(dir, 0700); !made)
        return std::unexpected(FileLock::Refusal{false, {}, made.error().message});
    // /run/lock is writable by everyone: a directory someone else made there could hold planted
    // files or locks of theirs.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(FileLock::Refusal{false, {}, errno_text("cannot examine " + dir)});
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0)
        return std::unexpected(
            FileLock::Refusal{false, {}, dir + " is not a directory of this user's that only it can write"});
    return FileLock::try_take(domain_lock_path(lock_dir, vm_name), "pid " + std::to_string(::getpid()));
}

}  // namespace vmr
