#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vmr::test {

// `size` bytes that look like an image: no pattern a short read or an offset mistake could keep,
// and the same bytes for the same seed, so two seeds make two versions of one template.
std::string random_bytes(size_t size, unsigned seed = 1);

// `qemu-img create -q -f FORMAT [options] PATH SIZE`; fails the calling test unless it succeeds.
void qemu_img_create(const std::string& format, const std::vector<std::string>& options, const std::string& path,
                     const std::string& size);

// A qcow2 image made by qemu-img with `options` (added to its create command), of 8 MiB virtual
// size, its file padded with random_bytes(…, seed) to `file_bytes` when that is larger: the
// clusters past the image's own are free, and a download of it has bytes to tell apart. Written
// at `path`, and returned.
std::string qcow2_image(const std::string& path, const std::vector<std::string>& options, size_t file_bytes = 0,
                        unsigned seed = 5);

// A domain name no other test program running at the same time uses: the tool locks the domain
// it works on, host-wide, so two tests answering with one name would hold each other up.
std::string unique_domain_name(const std::string& prefix = "vps");

}  // namespace vmr::test
