/*
 * Keeps the state of a download in a short text file beside its target, going back to disk on each
 * call rather than caching anything. parse and contents_for are the two directions of one format
 * and must change together. Reading runs through inspect, whose failures read turns into nothing
 * for marks and reject; writing ends in the private write, which replaces the file atomically. A
 * download that succeeds ends with finish, which drops the mark only once the target is synced.
 */
#include "transfer/partial_mark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"
#include "base/md5_digest.hpp"
#include "base/small_file.hpp"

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
    // The final newline also protects next_line: whatever remains non-empty still ends in one, so
    // find cannot return npos, where end + 1 would wrap to 0 and consume nothing.
    if (!data.starts_with(kHeader) || !data.ends_with('\n')) return std::nullopt;
    data.remove_prefix(kHeader.size());
    // The header ends in a newline itself, so a file cut right after it passes the check above.
    if (data.empty()) return std::nullopt;
    const auto next_line = [&data] {
        const size_t end = data.find('\n');
        const std::string_view line = data.substr(0, end);
        data.remove_prefix(end + 1);
        return line;
    };
    MarkedDownload download;
    download.remote_name = std::string(next_line());
    if (!data.empty() && data.starts_with(kMd5Key)) {
        const std::string_view line = next_line();
        const std::string_view md5 = line.substr(kMd5Key.size());
        if (!is_md5_hex(md5)) return std::nullopt;
        download.md5 = std::string(md5);
    }
    // Compares all that remains, so the word counts only as the last line. After
    // "a.img\nrejected\n", the name is taken first and "rejected\n" matches here.
    if (data == std::string(kRejected) + "\n") {
        download.rejected = true;
        data = {};
    }
    // An unknown, repeated or misplaced line voids the whole mark rather than being skipped.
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
    // Not followed: a link under the mark's name is not a mark we wrote.
    auto read = read_small_file(mark_path_, kMaxMarkSize, SymbolicLinks::refuse);
    if (!read) return fail(mark_path_ + " " + read.error().message);
    switch (read->found) {
        case SmallFile::Found::contents: break;
        case SmallFile::Found::nothing: return std::nullopt;
        // No system call failed here, so the error code for a refused link is supplied by hand.
        case SmallFile::Found::symbolic_link: return fail(errno_text("cannot open " + mark_path_, ELOOP));
        case SmallFile::Found::not_regular_file: return fail(mark_path_ + " is not a regular file");
        case SmallFile::Found::too_large:
            return fail(mark_path_ + " holds " + std::to_string(read->size) + " bytes, more than a mark ever does");
    }
    auto download = parse(read->contents);
    if (!download) return fail(mark_path_ + " is not a partial-download mark, or one cut short");
    return download;
}

std::optional<MarkedDownload> PartialMark::read() const {
    auto download = inspect();
    return download ? *std::move(download) : std::nullopt;
}

bool PartialMark::marks(const std::string& remote_name) const {
    const auto download = read();
    return download && download->remote_name == remote_name;
}

Result<> PartialMark::write(const std::string& remote_name, std::string_view md5) const {
    // Starts with rejected false, so writing a mark anew clears an earlier rejection.
    MarkedDownload download{remote_name, std::nullopt, false};
    if (!md5.empty()) {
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

Result<> PartialMark::reject() const {
    auto download = read();
    // An unreadable mark counts as none here and is left as it is, with success returned.
    if (!download || download->rejected) return {};
    download->rejected = true;
    return write(*download);
}

Result<> PartialMark::finish() const {
    {
        FileDescriptor file(::open(target_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file) return fail(errno_text("cannot open " + target_path_));
        // Must precede the removal: otherwise a power loss could leave an unmarked target with
        // bytes missing. A failure here keeps the mark.
        if (::fsync(file.get()) != 0) return fail(errno_text("cannot sync " + target_path_));
    }
    return remove();
}

void PartialMark::remove_leftovers() const { remove_replacement_leftovers(mark_path_); }

Result<> PartialMark::remove() const {
    remove_leftovers();
    if (::unlink(mark_path_.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return fail(errno_text("cannot remove " + mark_path_));
    }
    // The mark lies in the target's directory, so this sync makes the unlink last.
    return sync_parent_directory(target_path_);
}

}  // namespace vmr
