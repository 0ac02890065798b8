#pragma once

#include <cstddef>
#include <string>

namespace vmr::test {

// `size` bytes that look like an image: no pattern a short read or an offset mistake could keep,
// and the same bytes for the same seed, so two seeds make two versions of one template.
std::string random_bytes(size_t size, unsigned seed = 1);

}  // namespace vmr::test
