#include "transfer/partial_mark.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"

namespace vmr {
namespace {

constexpr std::string_view kHeader = "vm-reimage partial download of:\n";
// A mark is a header and a name; anything larger is not one of ours.
constexpr size_t kMaxMarkSize = 64 * 1024;

std::string contents_for(const std::string& remote_name) { return std::string(kHeader) + remote_name + "\n"; }

}  // namespace

PartialMark::PartialMark(const std::string& target_path) : target_path_(target_path), mark_path_(target_path + ".partial") {}

bool PartialMark::marks(const std::string& remote_name) const {
    FileDescriptor file(::open(mark_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return false;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > kMaxMarkSize)
        return false;
    std::string data(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::read(file.get(), data.data() + done, data.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return data == contents_for(remote_name);
}

Result<> PartialMark::write(const std::string& remote_name) const {
    return replace_file_atomically(mark_path_, contents_for(remote_name), 0600);
}

Result<> PartialMark::finish() const {
    {
        FileDescriptor file(::open(target_path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return fail(errno_text("cannot open " + target_path_));
        if (::fsync(file.get()) != 0) return fail(errno_text("cannot sync " + target_path_));
    }
    if (::unlink(mark_path_.c_str()) != 0 && errno != ENOENT) return fail(errno_text("cannot remove " + mark_path_));
    return sync_parent_directory(target_path_);
}

}  // namespace vmr
