#include "transfer/partial_mark.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "transfer/file_descriptor.hpp"

namespace vmr {
namespace {

constexpr std::string_view kHeader = "vm-reimage partial download of:\n";
// A mark is a header and a name; anything larger is not one of ours.
constexpr size_t kMaxMarkSize = 64 * 1024;

std::string contents_for(const std::string& remote_name) { return std::string(kHeader) + remote_name + "\n"; }

std::string directory_of(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void write_all(int fd, const std::string& data, const std::string& what) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(what);
        }
        done += static_cast<size_t>(written);
    }
}

void sync_directory(const std::string& directory) {
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) fail("cannot sync directory " + directory);
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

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

void PartialMark::write(const std::string& remote_name) const {
    // Written under a temporary name and renamed, so that the mark is either whole or absent.
    const std::string temporary = mark_path_ + ".tmp";
    {
        FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file) fail("cannot create " + temporary);
        write_all(file.get(), contents_for(remote_name), "cannot write " + temporary);
        if (::fsync(file.get()) != 0) fail("cannot sync " + temporary);
        if (!file.close()) fail("cannot close " + temporary);
    }
    if (::rename(temporary.c_str(), mark_path_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        fail("cannot create " + mark_path_);
    }
    sync_directory(directory_of(mark_path_));
}

std::optional<std::string> PartialMark::finish() const {
    {
        FileDescriptor file(::open(target_path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return errno_text("cannot open " + target_path_);
        if (::fsync(file.get()) != 0) return errno_text("cannot sync " + target_path_);
    }
    if (::unlink(mark_path_.c_str()) != 0 && errno != ENOENT) return errno_text("cannot remove " + mark_path_);
    try {
        sync_directory(directory_of(target_path_));
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace vmr
