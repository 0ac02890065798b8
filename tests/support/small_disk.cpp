/*
 * Mounts a size-limited tmpfs over a temporary directory, within a private mount namespace, and
 * changes its size by remounting it.
 */
#include "support/small_disk.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace vmr::test {

SmallDisk::SmallDisk(const std::string& size) {
    if (::geteuid() != 0) return;
    // Propagation is made private before the tmpfs is mounted; under a shared root the new mount
    // would spread to the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    mounted_ = ::mount("tmpfs", mount_point().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + size + ",mode=0700").c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // This body runs before dir_ is destroyed, so TempDir finds a plain directory to remove.
    if (mounted_) ::umount2(mount_point().c_str(), MNT_DETACH);
}

bool SmallDisk::resize(const std::string& size) const {
    return ::mount("tmpfs", mount_point().c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                   ("size=" + size + ",mode=0700").c_str()) == 0;
}

}  // namespace vmr::test
