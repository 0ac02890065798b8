/*
 * Drops from the view what each write took, so a short write resumes at the first unwritten byte;
 * empty data succeeds without a call.
 */
#include "base/write_all.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/error_text.hpp"

namespace vmr {

Result<> write_all(int fd, std::string_view data, std::string_view what) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(what));
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

}  // namespace vmr
