/*
 * Tries the kernel's atomic rename first, then a checked one.
 */
#include "base/rename_no_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace vmr {

int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Any other error, EEXIST included, is final and keeps its errno.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat info {};
    // lstat, not stat: a dangling link counts as taken.
    if (::lstat(to.c_str(), &info) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

}  // namespace vmr
