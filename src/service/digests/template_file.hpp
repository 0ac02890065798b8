#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <expected>

#include "base/file_descriptor.hpp"

namespace vmr::service {

// What a digest is valid for: the same file, unchanged since.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st);

// A plain file name: not empty, no '/', not "." or "..", no control characters, at most 255 bytes.
bool is_plain_file_name(std::string_view name);

// A template opened for reading: a regular file whose real path lies inside the templates directory.
struct OpenTemplate {
    FileDescriptor fd;
    std::string real_path;
    FileIdentity identity;
};

// Why a template was not opened. A name that leads nowhere is not found; an open that failed for
// any other reason (descriptors run out, no permission, an I/O error, a rename racing the walk)
// says nothing about whether the template exists, so it is told apart, with its errno.
struct TemplateProblem {
    enum Kind { bad_name, not_found, unavailable } kind;
    int error = 0;
};

// Opens `name` inside the templates directory (given by its real path), following symbolic links
// only as long as they stay inside it, even while the directory's contents change under the walk;
// anything that leads outside the directory or is not a regular file counts as not found, so a
// caller learns nothing about the rest of the file system.
std::expected<OpenTemplate, TemplateProblem> open_template(const std::string& real_templates_dir, std::string_view name);

}  // namespace vmr::service
