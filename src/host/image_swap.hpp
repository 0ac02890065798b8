#pragma once

#include <string>
#include <string_view>

#include "base/file_descriptor.hpp"
#include "base/line_output.hpp"
#include "base/result.hpp"

namespace vmr {

// Where a re-image that downloads first keeps the new image until the domain is stopped: beside
// the disk image, so that putting it in place is a rename, and under a name that is this tool's
// and no image's. Its partial-download mark lies beside it like any download's.
std::string staged_image_path(std::string_view disk_path);

// Whether the swap can be made once the download is verified: a regular file at the disk path (a
// symbolic link there would be moved aside itself, and --restore could not put it back), and
// nothing at its set-aside path. Looked at before the download, so that a
// run which could never swap does not fetch a whole template first; the failure says what is in
// the way and how to clear it.
Result<> check_swap_possible(const std::string& disk_path);

// Whether the download may write at `staged_path`: nothing there, or a regular file (a download
// to continue). A link there would have root write the template wherever it points.
Result<> check_staging_possible(const std::string& staged_path);

// Puts the staged image in place of the shut-off domain's: the image at disk_path goes to its
// set-aside path ("<disk_path>.old"), then staged_path is renamed to disk_path, neither rename
// replacing anything, and the directory is synced. Only the file open at `verified` is moved: the
// staged path must name it (device and inode) before the first rename, and the disk path must
// name it after the second, or the file that got there is moved back. Returns the set-aside path. A failure after
// the first rename leaves the old image at its set-aside path and nothing at disk_path, which is
// what --restore puts back; the failure's message says so. Reports each rename in a plain line.
Result<std::string> swap_in_staged_image(const std::string& disk_path, const std::string& staged_path,
                                         const FileDescriptor& verified, LineOutput& console);

}  // namespace vmr
