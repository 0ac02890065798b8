#pragma once

#include <string>

#include "base/result.hpp"

namespace vmr {

// A download in progress is marked by a small file beside its target, "<target>.partial", that
// names the remote file being fetched. Only a marked file is ever continued: an unmarked file
// at the disk path may be a live image, and appending to it would corrupt the guest's disk.
// The mark is on stable storage before the first byte of the target exists, so a crash at any
// moment leaves either no target or a marked one.
class PartialMark {
public:
    explicit PartialMark(const std::string& target_path);

    const std::string& path() const { return mark_path_; }

    // Whether the mark names `remote_name`.
    bool marks(const std::string& remote_name) const;

    // Writes the mark for `remote_name` (replacing any other) and makes it durable: the mark's
    // contents, then its directory entry.
    Result<> write(const std::string& remote_name) const;

    // The target has been verified: make its contents durable, then drop the mark and make that
    // durable too.
    Result<> finish() const;

private:
    std::string target_path_;
    std::string mark_path_;
};

}  // namespace vmr
