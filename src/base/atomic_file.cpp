/*
 * Replaces a file by filling a temporary beside it and renaming that over the target, and clears
 * away temporaries that a killed process left. One object owns the temporary's name and
 * descriptor, so a return at a failed step closes and unlinks it until the rename succeeds.
 * Creation and cleanup build on the same marker and random-part length, so a change to either
 * constant makes leftovers under the old naming unrecognisable.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"
#include "base/write_all.hpp"

namespace vmr {
namespace {

// mkostemp's template: the name, a marker no operator would choose for a copy of their own
// ("state.json.backup" is theirs to keep), and six characters it picks from letters and digits.
constexpr std::string_view kTemporaryMarker = ".vmr-new-";
constexpr std::string_view kTemporaryRandom = "XXXXXX";

// For base "state.json" a match has 10 + 9 + 6 = 25 characters, as in "state.json.vmr-new-a1B2c3".
// The length is checked first, which keeps the later substr positions in range.
bool is_temporary_for(std::string_view name, std::string_view base) {
    if (name.size() != base.size() + kTemporaryMarker.size() + kTemporaryRandom.size() || !name.starts_with(base) ||
        name.substr(base.size(), kTemporaryMarker.size()) != kTemporaryMarker)
        return false;
    for (char c : name.substr(base.size() + kTemporaryMarker.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The temporary file until it has been renamed into place: removed on every other way out.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target)
        : path_(target + std::string(kTemporaryMarker) + std::string(kTemporaryRandom)) {
        // mkostemp overwrites the X's in path_ itself, so path_ then holds the real name.
        fd_ = FileDescriptor(::mkostemp(path_.data(), O_CLOEXEC));
        // No file was created, and an empty path_ tells the destructor to unlink nothing.
        if (!fd_) path_.clear();
    }
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    explicit operator bool() const { return static_cast<bool>(fd_); }
    const std::string& path() const { return path_; }
    FileDescriptor& fd() { return fd_; }
    void renamed() { path_.clear(); }

private:
    std::string path_;
    FileDescriptor fd_;
};

}  // namespace

void remove_replacement_leftovers(const std::string& path) {
    const std::filesystem::path file(path);
    const std::string base = file.filename().string();
    std::filesystem::path directory = file.parent_path();
    if (directory.empty()) directory = ".";
    std::error_code error;
    // An error in opening or reading the directory ends the loop without a report.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code gone;
        // symlink_status does not follow links, so a symbolic link with a matching name stays.
        if (is_temporary_for(it->path().filename().string(), base) &&
            it->symlink_status(gone).type() == std::filesystem::file_type::regular)
            ::unlink(it->path().c_str());
    }
}

Result<> sync_parent_directory(const std::string& path) {
    std::string directory = std::filesystem::path(path).parent_path().string();
    if (directory.empty()) directory = ".";
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return fail(errno_text("cannot sync directory " + directory));
    return {};
}

Result<> replace_file_atomically(const std::string& path, std::string_view contents, mode_t mode) {
    TemporaryFile temporary(path);
    if (!temporary) return fail(errno_text("cannot create a temporary file beside " + path));
    const std::string& name = temporary.path();
    const int fd = temporary.fd().get();
    // mkostemp creates the file with mode 0600, and fchmod is not subject to the umask.
    if (::fchmod(fd, mode) != 0) return fail(errno_text("cannot set the mode of " + name));
    if (auto written = write_all(fd, contents, "cannot write " + name); !written) return written;
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (::fsync(fd) != 0) return fail(errno_text("cannot sync " + name));
    if (!temporary.fd().close()) return fail(errno_text("cannot close " + name));
    if (::rename(name.c_str(), path.c_str()) != 0) return fail(errno_text("cannot rename " + name + " to " + path));
    // This empties the string that name refers to, so name is not usable afterwards.
    temporary.renamed();
    return sync_parent_directory(path);
}

}  // namespace vmr
