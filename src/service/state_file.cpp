/*
 * Reads a whole file into memory with a bound on its size. The path is opened once without
 * blocking, and all later steps use that descriptor. A missing file is a normal, empty answer; the
 * other failures come back as a problem.
 */
#include "service/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"

namespace vmr::service {

std::expected<std::optional<std::string>, StateFileProblem> read_state_file(const std::string& path,
                                                                            std::size_t most_bytes) {
    const auto unreadable = [] { return std::unexpected(StateFileProblem{errno_text("cannot be read")}); };
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP)
            return std::unexpected(StateFileProblem{"is a symbolic link; give the path of the file itself", true});
        return unreadable();
    }
    // Asks about the open descriptor, not the path, so the file checked is the one read even if
    // the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unreadable();
    if (!S_ISREG(st.st_mode)) return std::unexpected(StateFileProblem{"is not a regular file", true});
    std::string text;
    char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable();
        // Counts the bytes really read, so a file that grows during the read is caught too.
        // Exactly `most_bytes` is still accepted.
        if (text.size() + static_cast<std::size_t>(n) > most_bytes)
            return std::unexpected(StateFileProblem{"is larger than " + std::to_string(most_bytes) + " bytes"});
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace vmr::service
