#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/file_lock.hpp"

namespace vmr {

// Where the runs on this host take their per-domain locks. Under /run: a reboot clears them, and
// no lock can outlive the processes that held it anyway.
inline constexpr std::string_view kDefaultLockDir = "/run/lock/vm-reimage";

// The lock file of one domain: its name with every byte but [A-Za-z0-9._-] written as %XX, so
// that no name can reach outside the directory or meet another domain's file. Names too long for
// one directory entry are cut and end in the hex MD5 of the whole name.
std::string domain_lock_path(std::string_view lock_dir, std::string_view vm_name);

// One run (or restore) per domain at a time. The refusal's holder is the pid of the run that has
// the domain, as it wrote it.
std::expected<FileLock, FileLock::Refusal> lock_domain(std::string_view lock_dir, std::string_view vm_name);

}  // namespace vmr
