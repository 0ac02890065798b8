#pragma once

#include <cstddef>
#include <string>

namespace vmr::test {

// `size` bytes that look like an image: no pattern a short read or an offset mistake could keep,
// and the same bytes for the same seed, so two seeds make two versions of one template.
std::string random_bytes(size_t size, unsigned seed = 1);

// A domain name no other test program running at the same time uses: the tool locks the domain
// it works on, host-wide, so two tests answering with one name would hold each other up.
std::string unique_domain_name(const std::string& prefix = "vps");

}  // namespace vmr::test
