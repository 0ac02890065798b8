/*
 * Opens the file read-only and leaves the digest to md5_of_file; a failure of either step names
 * the path.
 */
#include "transfer/md5.hpp"

#include <fcntl.h>

#include <atomic>

#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"
#include "base/file_md5.hpp"

namespace vmr {

Result<std::string> calculate_md5(const std::string& file_path) {
    FileDescriptor file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(errno_text("cannot open " + file_path));
    // Nothing here can set this flag, so the digest runs until it completes or fails.
    const std::atomic<bool> never_cancelled{false};
    auto md5 = md5_of_file(file.get(), never_cancelled);
    if (!md5) return fail("cannot read " + file_path + ": " + md5.error().message);
    return std::move(md5->hex);
}

}  // namespace vmr
