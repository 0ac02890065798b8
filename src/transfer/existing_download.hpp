#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/line_output.hpp"
#include "transfer/partial_mark.hpp"

namespace vmr {

// What a download finds at its local path, judged by the partial-download mark: how many bytes
// are there, and whether they are ours to continue. The rule for reruns lives here: only a marked
// file of the same remote name, started for the same MD5 and not rejected, is continued; a marked
// file of another version, or one that failed its checksum, starts over; an unmarked file with
// bytes in it is never written to. Each call throws FtpError on a failure; the download turns it
// into its outcome.
class ExistingDownload {
public:
    // Looks at localPath and its mark for the remote file `name`, expected to have `expected_md5`
    // (empty: unknown). A marked download of `name` that is not worth continuing is removed here,
    // with a plain line saying why; its mark stays until the new download replaces it.
    static ExistingDownload examine(const std::string& localPath, const std::string& name,
                                    const std::string& expected_md5, LineOutput& console);

    // The bytes at localPath; 0 when nothing is there. A symbolic link there is refused when the
    // download is examined: the download never writes through one.
    std::uint64_t size() const { return size_; }
    // Whether a file lies at localPath (it may be empty).
    bool present() const { return present_; }
    // Throws unless the bytes there may be continued: an unmarked file that holds any may be a
    // disk image in use.
    void require_ours() const;
    // Makes the mark say what is about to be written, before the first byte is: the MD5 too, so
    // that a rerun can tell whether these bytes belong to the template it expects.
    void mark_before_writing() const;

private:
    ExistingDownload(std::string path, std::string name, std::string expected_md5, std::optional<std::uint64_t> size,
                     std::optional<MarkedDownload> recorded)
        : path_(std::move(path)), name_(std::move(name)), expected_md5_(std::move(expected_md5)),
          size_(size.value_or(0)), present_(size.has_value()), recorded_(std::move(recorded)) {}

    std::string path_;
    std::string name_;
    std::string expected_md5_;
    std::uint64_t size_;
    bool present_;
    std::optional<MarkedDownload> recorded_;  // the mark, when it names `name_`
};

// How many bytes a download of `remotefile` (a template of `template_size` bytes) into localPath
// has yet to add to localPath's file system. A marked partial download of that file counts as
// there: it is either continued or removed before the download starts over. Anything else at
// localPath is set aside or refused, and frees nothing.
std::uint64_t bytes_still_needed(const std::string& localPath, const std::string& remotefile,
                                 std::uint64_t template_size);

}  // namespace vmr
