#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vmr {

// What a mark says about the download it marks.
struct MarkedDownload {
    std::string remote_name;
    // The MD5 the run that started the download expected; marks of earlier versions have none.
    std::optional<std::string> md5;
    // The whole file failed its checksum: nothing in it is worth continuing.
    bool rejected = false;
};

// A download in progress is marked by a small file beside its target, "<target>.partial", that
// names the remote file being fetched and the MD5 it is expected to have. Only a marked file is
// ever continued: an unmarked file at the disk path may be a live image, and appending to it
// would corrupt the guest's disk. The mark is on stable storage before the first byte of the
// target exists, so a crash at any moment leaves either no target or a marked one.
class PartialMark {
public:
    explicit PartialMark(const std::string& target_path);

    const std::string& path() const { return mark_path_; }

    // What the mark says; nothing when there is no mark; a failure when the file there cannot be
    // read as one of ours (not a regular file, larger than any mark, not in its form, cut short).
    Result<std::optional<MarkedDownload>> inspect() const;
    // What the mark says; nothing when there is none or it cannot be read.
    std::optional<MarkedDownload> read() const;
    // Whether there is a mark and it names `remote_name`.
    bool marks(const std::string& remote_name) const;

    // Writes the mark for `remote_name` and its expected MD5 (none when empty), replacing any
    // other, and makes it durable: the mark's contents, then its directory entry.
    Result<> write(const std::string& remote_name, std::string_view md5 = {}) const;

    // The target failed its checksum: the mark stays, saying so, so that the next run starts the
    // download over instead of judging the same bytes again. Nothing happens without a mark.
    Result<> reject() const;

    // The target has been verified: make its contents durable, then drop the mark and make that
    // durable too.
    Result<> finish() const;

    // The target is gone or given up: drop the mark (none there is fine) durably, and what a
    // killed writer of it left.
    Result<> remove() const;

    // Removes what a run killed while it wrote the mark left beside it (the mark's temporaries,
    // as an atomic replacement names them). Only while this run holds the domain, so that no
    // other is writing the mark.
    void remove_leftovers() const;

private:
    Result<> write(const MarkedDownload& download) const;

    std::string target_path_;
    std::string mark_path_;
};

}  // namespace vmr
