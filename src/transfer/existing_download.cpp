#include "transfer/existing_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/error_text.hpp"
#include "transfer/ftp_error.hpp"
#include "transfer/ftps_session.hpp"

namespace vmr {
namespace {

// Size of the regular file at the path; nothing when nothing is there. A symbolic link is no file
// to write into: its target is not the download's to choose.
std::optional<std::uint64_t> local_size(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FtpError(errno_text("cannot examine " + path));
    }
    if (!S_ISREG(info.st_mode)) throw FtpError(path + " is not a regular file");
    return static_cast<std::uint64_t>(info.st_size);
}

// Why a marked partial download must not be continued, or nothing when it may. A mark without an
// MD5 comes from a version that did not record one: it is continued as it always was.
std::optional<std::string> not_worth_continuing(const MarkedDownload& recorded, const std::string& expected_md5) {
    if (recorded.rejected) return "是之前未通过 MD5 校验的下载";
    if (recorded.md5 && !expected_md5.empty() && *recorded.md5 != expected_md5)
        return "是另一版本模板（MD5 值 " + *recorded.md5 + "）的未完成下载";
    return std::nullopt;
}

// Removes our own download so that the transfer starts from nothing; the mark stays until the new
// one replaces it, so a crash in between still finds only marked bytes, or none.
void start_over(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw FtpError(errno_text("cannot remove " + path));
    if (auto synced = sync_parent_directory(path); !synced) throw FtpError(synced.error().message);
}

}  // namespace

ExistingDownload ExistingDownload::examine(const std::string& localPath, const std::string& name,
                                           const std::string& expected_md5, LineOutput& console) {
    // A run killed while it wrote the mark left its temporary beside it; this run holds the domain.
    PartialMark(localPath).remove_leftovers();
    std::optional<std::uint64_t> size = local_size(localPath);
    auto recorded = PartialMark(localPath).read();
    if (recorded && recorded->remote_name != name) recorded.reset();
    if (size.value_or(0) > 0 && recorded) {
        if (const auto why = not_worth_continuing(*recorded, expected_md5)) {
            // Our own download, of another version or proven wrong: its bytes would only spoil
            // the new ones. The image it replaces is safe under its set-aside name.
            console.plain(localPath + " " + *why + "，从头重新下载");
            start_over(localPath);
            size.reset();
        }
    }
    return ExistingDownload(localPath, name, expected_md5, size, std::move(recorded));
}

void ExistingDownload::require_ours() const {
    if (size_ > 0 && !recorded_)
        throw FtpError(path_ + " already holds " + std::to_string(size_) +
                                 " bytes that are not a partial download of " + name_ + " (there is no matching " +
                                 path_ + ".partial): it may be a disk image in use and is left untouched. "
                                 "Move it away, or delete it if it is not needed, then run again.");
}

void ExistingDownload::mark_before_writing() const {
    const bool current = recorded_ && !recorded_->rejected && recorded_->md5.value_or("") == expected_md5_;
    if (current) return;
    if (auto written = PartialMark(path_).write(name_, expected_md5_); !written)
        throw FtpError(written.error().message);
}

std::uint64_t bytes_still_needed(const std::string& localPath, const std::string& remotefile,
                                 std::uint64_t template_size) {
    if (!PartialMark(localPath).marks(MyFTP::splitpath(remotefile).second)) return template_size;
    struct stat info {};
    if (::lstat(localPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return template_size;
    const auto there = static_cast<std::uint64_t>(info.st_size);
    return there >= template_size ? 0 : template_size - there;
}

}  // namespace vmr
