/*
 * Keeps a small text record beside a download's target and reads it back strictly, refusing
 * anything not in its exact form. The parser and the writer of that form mirror each other, so a
 * change to one needs the same change in the other. The object holds only two paths and caches
 * nothing: each query reads the disk again, and marking a download as rejected reads the record,
 * alters it and replaces the file. Finishing syncs the target before the mark goes.
 */
#include "transfer/partial_mark.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/atomic_file.hpp"
#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"
#include "base/md5_digest.hpp"

namespace vmr {
namespace {

constexpr std::string_view kHeader = "vm-reimage partial download of:\n";
constexpr std::string_view kMd5Key = "md5 ";
constexpr std::string_view kRejected = "rejected";
// A mark is a header, a name and two short lines; anything larger is not one of ours.
constexpr size_t kMaxMarkSize = 64 * 1024;

// The mark's lines after the header: the name, then any of "md5 <hex>" and "rejected", in that
// order. A mark written before the MD5 was recorded holds the name alone.
std::optional<MarkedDownload> parse(std::string_view data) {
    // The final newline shows that the last line is whole. It also ensures next_line finds a line
    // end whenever data is left; without one, `end + 1` would wrap to 0 and remove nothing.
    if (!data.starts_with(kHeader) || !data.ends_with('\n')) return std::nullopt;
    data.remove_prefix(kHeader.size());
    // The header ends in a newline itself, so a file holding only the header passes the test above
    // and has to be stopped here.
    if (data.empty()) return std::nullopt;
    const auto next_line = [&data] {
        const size_t end = data.find('\n');
        const std::string_view line = data.substr(0, end);
        data.remove_prefix(end + 1);
        return line;
    };
    MarkedDownload download;
    // The first line is the name whatever it says, so a file called "rejected" is not mistaken for
    // the flag.
    download.remote_name = std::string(next_line());
    if (!data.empty() && data.starts_with(kMd5Key)) {
        const std::string_view line = next_line();
        const std::string_view md5 = line.substr(kMd5Key.size());
        if (!is_md5_hex(md5)) return std::nullopt;
        download.md5 = std::string(md5);
    }
    // Compares all that remains, not just a prefix. If "rejected" comes before an "md5 " line,
    // neither branch consumes it and the leftover data fails the whole mark.
    if (data == std::string(kRejected) + "\n") {
        download.rejected = true;
        data = {};
    }
    if (!data.empty()) return std::nullopt;
    return download;
}

std::string contents_for(const MarkedDownload& download) {
    std::string text = std::string(kHeader) + download.remote_name + "\n";
    if (download.md5) text += std::string(kMd5Key) + *download.md5 + "\n";
    if (download.rejected) text += std::string(kRejected) + "\n";
    return text;
}

}  // namespace

PartialMark::PartialMark(const std::string& target_path) : target_path_(target_path), mark_path_(target_path + ".partial") {}

Result<std::optional<MarkedDownload>> PartialMark::inspect() const {
    // O_NOFOLLOW refuses a symbolic link at the mark's path. O_NONBLOCK lets the open of a FIFO
    // return at once instead of waiting for a writer, and the file type test then turns it away.
    FileDescriptor file(::open(mark_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
        // Only a missing file counts as no mark; any other error is a failure, so an unreadable
        // mark is not taken for an absent one.
        if (errno == ENOENT) return std::nullopt;
        return fail(errno_text("cannot open " + mark_path_));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(errno_text("cannot examine " + mark_path_));
    if (!S_ISREG(info.st_mode)) return fail(mark_path_ + " is not a regular file");
    // Bounds the size before memory is allocated for it; exactly 65,536 bytes still pass.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxMarkSize)
        return fail(mark_path_ + " holds " + std::to_string(info.st_size) + " bytes, more than a mark ever does");
    // Sized by what fstat said: a file that grows meanwhile is read no further than that.
    std::string data(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    // A read may deliver less than was asked for, so the loop goes on until the buffer is full. An
    // empty file skips it and fails in parse for want of a header.
    while (done < data.size()) {
        const ssize_t got = ::read(file.get(), data.data() + done, data.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(errno_text("cannot read " + mark_path_));
        if (got == 0) return fail(mark_path_ + " shrank while it was read");
        done += static_cast<size_t>(got);
    }
    auto download = parse(data);
    if (!download) return fail(mark_path_ + " is not a partial-download mark, or one cut short");
    return download;
}

std::optional<MarkedDownload> PartialMark::read() const {
    auto download = inspect();
    return download ? *std::move(download) : std::nullopt;
}

// Compares the name alone: a rejected mark for the same file still returns true.
bool PartialMark::marks(const std::string& remote_name) const {
    const auto download = read();
    return download && download->remote_name == remote_name;
}

Result<> PartialMark::write(const std::string& remote_name, std::string_view md5) const {
    MarkedDownload download{remote_name, std::nullopt, false};
    if (!md5.empty()) {
        // Refused before anything is written, because parse would later reject the entire mark
        // over a malformed digest.
        if (!is_md5_hex(md5)) return fail("not an MD5 digest: " + std::string(md5));
        download.md5 = std::string(md5);
    }
    // A name holding a line break would read back as another mark; such a name cannot be sent
    // over FTP anyway.
    if (remote_name.find('\n') != std::string::npos) return fail("a file name with a line break cannot be marked");
    return write(download);
}

Result<> PartialMark::write(const MarkedDownload& download) const {
    return replace_file_atomically(mark_path_, contents_for(download), 0600);
}

// Changes the flag in the record just read, so the name and MD5 are carried over. A mark already
// rejected is not written again.
Result<> PartialMark::reject() const {
    auto download = read();
    if (!download || download->rejected) return {};
    download->rejected = true;
    return write(*download);
}

// The order matters: a crash after the sync leaves a complete file that is still marked. With the
// mark removed first, a crash could leave an unmarked file whose data had not reached the disk.
// The inner block closes the descriptor before the removal.
Result<> PartialMark::finish() const {
    {
        FileDescriptor file(::open(target_path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return fail(errno_text("cannot open " + target_path_));
        if (::fsync(file.get()) != 0) return fail(errno_text("cannot sync " + target_path_));
    }
    return remove();
}

Result<> PartialMark::remove() const {
    if (::unlink(mark_path_.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return fail(errno_text("cannot remove " + mark_path_));
    }
    // An unlink changes the directory, so without this sync the mark could reappear after a power
    // loss. The target's path serves because both files share one directory.
    return sync_parent_directory(target_path_);
}

}  // namespace vmr
