#pragma once

#include <string>

#include "support/temp_dir.hpp"

namespace vmr::test {

// A small tmpfs, seen by this test process alone: it moves the process into a mount namespace of
// its own, so nothing of it outlives the process or shows on the host. Needs root; mounted()
// tells whether it is there.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    std::string mount_point() const { return dir_.path().string(); }
    bool resize(const std::string& size) const;

private:
    TempDir dir_;
    bool mounted_ = false;
};

}  // namespace vmr::test
