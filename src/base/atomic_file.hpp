#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vmr {

// Puts a file holding `contents` at `path`, replacing what was there, so that a reader (or a
// crash) sees either the old file or the whole new one. The new file is written under a unique
// temporary name beside `path` (never a fixed one that two writers could share), synced, renamed
// over `path`, and the directory is synced too: when this returns, both are on stable storage.
// On failure the temporary file is removed and `path` is as it was.
Result<> replace_file_atomically(const std::string& path, std::string_view contents, mode_t mode);

// Removes what replace_file_atomically left beside `path` when its process was killed midway:
// regular files named exactly as its temporaries are (`path`, ".vmr-new-" and six letters or
// digits), nothing else beside it. Only for a file that no other process is replacing at the time.
void remove_replacement_leftovers(const std::string& path);

// Makes the directory entries below the directory that holds `path` durable.
Result<> sync_parent_directory(const std::string& path);

}  // namespace vmr
