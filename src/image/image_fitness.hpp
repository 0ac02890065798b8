#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vmr {

// The most of a file's beginning that judging it needs: a qcow2 header, its extensions and its
// backing file name all lie in the first cluster, and clusters are at most 2 MiB.
inline constexpr std::size_t kImageHeadBytes = 2 * 1024 * 1024;

// Whether a file whose first bytes are `head` (all of it when the file is shorter than
// kImageHeadBytes) can boot in a domain that reads its disk as `declared_format`, the type of the
// disk's driver in the domain's XML ("" when it names none, which libvirt reads as raw). Only what
// is in `head` is read; nothing in it is trusted as an offset. The success text says what the
// file is, for a line that names what was found (its format and virtual size); the failure text
// says what the file is and why it cannot boot there (for a backing file, the file it names, with
// its controls made visible), for the caller to build its red line around.
Result<std::string> judge_image(std::span<const std::byte> head, std::uint64_t file_size,
                                std::string_view declared_format);

}  // namespace vmr
