#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error_text.hpp"
#include "base/visible_text.hpp"
#include "base/write_all.hpp"

namespace vmr {
namespace {

// A holder names itself in a line; whatever else is in the file is not ours to show at length.
constexpr size_t kMaxHolderBytes = 256;

std::string holder_of(int fd) {
    char text[kMaxHolderBytes];
    ssize_t got;
    do got = ::pread(fd, text, sizeof text, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return {};
    std::string holder(text, static_cast<size_t>(got));
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    return visible_controls(holder);
}

}  // namespace

std::expected<FileLock, FileLock::Refusal> FileLock::try_take(const std::string& path, const std::string& holder) {
    // O_NOFOLLOW: a link planted in a shared lock directory must not make us create or truncate
    // a file elsewhere.
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(Refusal{false, {}, errno_text("cannot open " + path)});
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(Refusal{false, {}, path + " is not a regular file"});
    int locked;
    do locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(Refusal{true, holder_of(fd.get()), path + " is locked"});
        return std::unexpected(Refusal{false, {}, errno_text("cannot lock " + path)});
    }
    // Only the holder writes, so nobody else can see a half-written name for long; a reader that
    // does only shows less.
    if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(Refusal{false, {}, errno_text("cannot truncate " + path)});
    if (auto written = write_all(fd.get(), holder + "\n", "cannot write " + path); !written)
        return std::unexpected(Refusal{false, {}, written.error().message});
    return FileLock(std::move(fd));
}

}  // namespace vmr
