#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vmr {

// The image formats whose headers are recognised. A file that carries none of them is raw.
enum class ImageFormat { qcow2, qcow1, qed, vmdk_sparse, vmdk_descriptor, vdi, vhdx, vhd, luks, parallels };

// What a qcow2 header says, as far as it could be read.
struct Qcow2Header {
    std::uint32_t version = 0;
    std::uint64_t cluster_size = 0;  // 0 until cluster_bits was found in range
    std::uint64_t virtual_size = 0;
    // The backing file's name exactly as stored (not NUL-terminated, any bytes), when the header
    // names one; with its format from the header extension when that is there.
    std::optional<std::string> backing_file;
    std::optional<std::string> backing_format;
    bool data_file_bit = false;               // incompatible bit 2
    std::optional<std::string> data_file;     // the header extension's name of it
    std::uint32_t crypt_method = 0;           // 0 none, 1 AES, 2 LUKS
    bool encryption_extension = false;        // the full disk encryption header pointer
    bool dirty = false;                       // incompatible bit 0
    bool corrupt = false;                     // incompatible bit 1
    std::uint64_t unknown_incompatible = 0;   // incompatible bits beyond 0-4
    std::uint64_t unknown_autoclear = 0;      // autoclear bits beyond 0-1
    std::uint8_t compression_type = 0;        // 0 zlib, 1 zstd
    // Why the header cannot be read as the layout says (it lies about a length, points past what
    // was given, or holds a value out of range), for a line: set, the fields above may be partial.
    std::optional<std::string> malformed;
};

struct ImageInspection {
    // Every format whose header the bytes carry, in the order of the enum: none for raw, more
    // than one for a file that could be read as either.
    std::vector<ImageFormat> formats;
    // Set when the bytes begin as a qcow2 header (version 2 or later).
    std::optional<Qcow2Header> qcow2;
};

// Reads only `head` (a file's first bytes) and trusts none of its offsets or lengths: each is
// checked against the span, and against the first cluster, before anything is read through it.
ImageInspection inspect_image(std::span<const std::byte> head);

}  // namespace vmr
