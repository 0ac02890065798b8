#pragma once

#include <string>

namespace vmr {

// One rename that never replaces an existing entry (a dangling link included, or something
// created since the caller looked): 0, or -1 with errno set (EEXIST when the target is taken).
// Falls back to a look and a plain rename on file systems that lack RENAME_NOREPLACE.
int rename_no_replace(const std::string& from, const std::string& to);

}  // namespace vmr
