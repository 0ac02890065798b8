// The qcow2 layout as published (all numbers big-endian), and the signatures of the other formats.
#include "image/image_inspection.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace vmr {
namespace {

// A view of the given bytes that reads nothing outside them: every read says whether it fit.
class HeadBytes {
public:
    explicit HeadBytes(std::span<const std::byte> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    // Subtracting from the size, after the offset is known to lie within it, keeps the test from
    // overflowing where offset + length could wrap. With 100 bytes, offset 96 holds 4 but not 5,
    // and offset 100 holds only a length of 0.
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    // Bytes are shifted in from the most significant down, so 00 01 00 00 read with width 4 gives
    // 65536. A read that does not fit gives 0, the same as a stored zero, so callers check holds()
    // first wherever the two must be told apart. The width must not exceed 8.
    std::uint64_t be(std::size_t offset, std::size_t width) const {
        std::uint64_t value = 0;
        if (!holds(offset, width)) return 0;
        for (std::size_t i = 0; i < width; ++i) value = value << 8 | std::to_integer<std::uint8_t>(bytes_[offset + i]);
        return value;
    }
    std::uint32_t be32(std::size_t offset) const { return static_cast<std::uint32_t>(be(offset, 4)); }
    std::uint64_t be64(std::size_t offset) const { return be(offset, 8); }
    bool starts(std::size_t offset, std::string_view text) const {
        return holds(offset, text.size()) && std::memcmp(bytes_.data() + offset, text.data(), text.size()) == 0;
    }
    // Only after holds(offset, length).
    std::string text(std::uint64_t offset, std::uint64_t length) const {
        return std::string(reinterpret_cast<const char*>(bytes_.data() + offset), length);
    }

private:
    // Not owned: the caller's bytes must outlive this view, while text() hands out copies.
    std::span<const std::byte> bytes_;
};

constexpr std::string_view kQcowMagic{"QFI\xfb", 4};
constexpr std::size_t kVersion2HeaderBytes = 72;
constexpr std::size_t kVersion3HeaderBytes = 104;
constexpr std::uint32_t kMinClusterBits = 9;
constexpr std::uint32_t kMaxClusterBits = 21;
constexpr std::uint32_t kMaxBackingNameBytes = 1023;
constexpr std::uint64_t kKnownIncompatible = 0x1f;  // dirty, corrupt, data file, compression, extended L2
constexpr std::uint64_t kKnownAutoclear = 0x3;      // bitmaps, raw data file
constexpr std::uint64_t kDataFileBit = 1u << 2;
constexpr std::uint64_t kCompressionTypeBit = 1u << 3;
constexpr std::uint64_t kExtendedL2Bit = 1u << 4;
constexpr std::uint32_t kMinExtendedL2ClusterBits = 14;

constexpr std::uint32_t kExtensionEnd = 0;
constexpr std::uint32_t kExtensionBackingFormat = 0xE2792ACA;
constexpr std::uint32_t kExtensionEncryption = 0x0537BE77;
constexpr std::uint32_t kExtensionDataFile = 0x44415441;

std::string number(std::uint64_t value) { return std::to_string(value); }

// The fields of a version 2 or 3 header, then the extensions and the backing file name, each
// within both the first cluster and the bytes given. The first thing that does not fit ends it.
Qcow2Header read_qcow2(const HeadBytes& head) {
    Qcow2Header q;
    // Returns a copy of q as filled so far, so fields read before the failure stay available
    // beside the reason.
    const auto malformed = [&](std::string why) {
        q.malformed = std::move(why);
        return q;
    };
    if (!head.holds(0, 8)) return malformed("头部不完整（只有 " + number(head.size()) + " 字节）");
    q.version = head.be32(4);
    if (q.version != 2 && q.version != 3) return malformed("版本号 " + number(q.version) + " 未知（只认得第 2、3 版）");
    const std::size_t fixed = q.version == 2 ? kVersion2HeaderBytes : kVersion3HeaderBytes;
    // From here on, the reads at fixed offsets lie within the bytes given, so a 0 from them is a
    // stored 0.
    if (!head.holds(0, fixed)) return malformed("头部不完整（只有 " + number(head.size()) + " 字节）");

    const std::uint32_t cluster_bits = head.be32(20);
    q.virtual_size = head.be64(24);
    q.crypt_method = head.be32(32);
    // Checked before the shift and before anything is measured against the cluster: 9 gives 512
    // bytes, 16 gives 65536 and 21 gives 2097152.
    if (cluster_bits < kMinClusterBits || cluster_bits > kMaxClusterBits)
        return malformed("簇大小的位数 " + number(cluster_bits) + " 不在 9 到 21 之间");
    q.cluster_size = std::uint64_t{1} << cluster_bits;

    // Version 2 stores no header length, so its extensions start right at byte 72.
    std::uint64_t header_length = kVersion2HeaderBytes;
    if (q.version == 3) {
        const std::uint64_t incompatible = head.be64(72);
        const std::uint64_t autoclear = head.be64(88);
        q.dirty = incompatible & 1;
        q.corrupt = incompatible & 2;
        q.data_file_bit = incompatible & kDataFileBit;
        // Only the bits outside the mask are kept: 0x25 leaves 0x20. They are reported to the
        // caller and do not make the header malformed.
        q.unknown_incompatible = incompatible & ~kKnownIncompatible;
        q.unknown_autoclear = autoclear & ~kKnownAutoclear;
        if ((incompatible & kExtendedL2Bit) && cluster_bits < kMinExtendedL2ClusterBits)
            return malformed("使用扩展 L2 条目，簇大小却只有 " + number(q.cluster_size) + " 字节（至少要 16384 字节）");
        const std::uint32_t refcount_order = head.be32(96);
        if (refcount_order > 6) return malformed("引用计数的位数 2^" + number(refcount_order) + " 超过 64");
        header_length = head.be32(100);
        if (header_length < kVersion3HeaderBytes) return malformed("头部长度 " + number(header_length) + " 小于 104 字节");
        if (header_length % 8 != 0) return malformed("头部长度 " + number(header_length) + " 不是 8 的倍数");
        if (header_length > q.cluster_size)
            return malformed("头部长度 " + number(header_length) + " 超出了第一个簇（" + number(q.cluster_size) + " 字节）");
        // The cluster can be larger than the bytes given, so passing the cluster check does not
        // yet mean the header can be read.
        if (!head.holds(0, header_length))
            return malformed("头部长度 " + number(header_length) + " 超出了所读的 " + number(head.size()) + " 字节");
        // Byte 104 belongs to the header only when its length goes past 104. In a header of
        // exactly 104 bytes it is already the first extension's, and the type stays 0.
        if (header_length > kVersion3HeaderBytes) q.compression_type = static_cast<std::uint8_t>(head.be(104, 1));
        if (q.compression_type > 1) return malformed("压缩方式 " + number(q.compression_type) + " 未知");
        // Refuses a mismatch both ways: the bit set with type 0, or type 1 without the bit.
        if (bool(incompatible & kCompressionTypeBit) != (q.compression_type != 0))
            return malformed("压缩方式 " + number(q.compression_type) + " 与其不兼容特性位不符");
    }

    // Not followed, only held to the layout: a reader refuses a table that starts inside a cluster.
    for (const auto& [offset, table] : {std::pair{40, "L1 表"}, {48, "引用计数表"}, {64, "快照表"}}) {
        const std::uint64_t at = head.be64(offset);
        // A stored position of 0 passes, and cluster_size is at least 512 here, so the division is
        // defined.
        if (at % q.cluster_size != 0) return malformed(std::string(table) + "的位置 " + number(at) + " 不在簇的边界上");
    }

    // The extensions run from the header's end to the backing file name, or else to the cluster's
    // end; a type 0 ends them sooner.
    const std::uint64_t backing_offset = head.be64(8);
    const std::uint32_t backing_size = head.be32(16);
    // With 65536-byte clusters, a name at 600 ends the extensions at 600. A name placed at or
    // before the header's end leaves no room for them, and the loop below does not run.
    const std::uint64_t extensions_end = backing_offset != 0 ? std::min(backing_offset, q.cluster_size) : q.cluster_size;
    std::uint64_t at = header_length;
    while (at < extensions_end) {
        // The loop condition keeps this subtraction from wrapping, and the 8 bytes ensured here
        // keep the one after at += 8 from doing so.
        if (extensions_end - at < 8) return malformed("第 " + number(at) + " 字节处的头部扩展超出了第一个簇");
        if (!head.holds(at, 8)) return malformed("第 " + number(at) + " 字节处的头部扩展超出了所读的 " + number(head.size()) + " 字节");
        const std::uint32_t type = head.be32(at);
        const std::uint64_t length = head.be32(at + 4);
        at += 8;
        // Leaves before the length is looked at, so an end marker's length is never judged.
        if (type == kExtensionEnd) break;
        if (length > extensions_end - at)
            return malformed("第 " + number(at - 8) + " 字节处的头部扩展长度 " + number(length) + " 超出了第一个簇");
        if (!head.holds(at, length))
            return malformed("第 " + number(at - 8) + " 字节处的头部扩展超出了所读的 " + number(head.size()) + " 字节");
        // A type that occurs twice keeps its last value.
        if (type == kExtensionBackingFormat) q.backing_format = head.text(at, length);
        if (type == kExtensionDataFile) q.data_file = head.text(at, length);
        if (type == kExtensionEncryption) q.encryption_extension = true;
        // Data is padded to 8 bytes: a length of 5 advances by 8, and 16 by 16. The padding may
        // carry the position past extensions_end, which simply ends the loop.
        at += (length + 7) / 8 * 8;
    }

    if (backing_offset != 0) {
        // Set before the checks, so a header whose name fails them still shows that it names a
        // backing file.
        q.backing_file = "";
        if (backing_size > kMaxBackingNameBytes)
            return malformed("后备文件名长 " + number(backing_size) + " 字节，超过 1023 字节");
        // The first comparison guards the subtraction in the second. A name may end exactly at the
        // cluster's end.
        if (backing_offset > q.cluster_size || backing_size > q.cluster_size - backing_offset)
            return malformed("后备文件名位于第一个簇之外（第 " + number(backing_offset) + " 字节）");
        if (!head.holds(backing_offset, backing_size))
            return malformed("后备文件名位于所读的 " + number(head.size()) + " 字节之外（第 " + number(backing_offset) + " 字节）");
        q.backing_file = head.text(backing_offset, backing_size);
    }
    return q;
}

}  // namespace

ImageInspection inspect_image(std::span<const std::byte> bytes) {
    const HeadBytes head(bytes);
    ImageInspection found;
    // Formats are appended in call order, so the calls below must follow the order of the enum.
    const auto found_if = [&](bool present, ImageFormat format) {
        if (present) found.formats.push_back(format);
    };
    const bool qcow = head.starts(0, kQcowMagic);
    // A qcow magic whose version cannot even be read is a cut-off qcow2 header, not raw.
    const bool qcow1 = qcow && head.holds(4, 4) && head.be32(4) == 1;
    found_if(qcow && !qcow1, ImageFormat::qcow2);
    found_if(qcow1, ImageFormat::qcow1);
    // The explicit length keeps the NUL in the signature; made from the bare literal, the view
    // would stop at three characters.
    found_if(head.starts(0, std::string_view("QED\0", 4)), ImageFormat::qed);
    found_if(head.starts(0, "KDMV"), ImageFormat::vmdk_sparse);
    found_if(head.starts(0, "# Disk DescriptorFile"), ImageFormat::vmdk_descriptor);
    // This signature sits at byte 64 while the others start at 0, so a file can match here and
    // there at once, and both formats are listed.
    found_if(head.starts(64, "\x7f\x10\xda\xbe"), ImageFormat::vdi);
    found_if(head.starts(0, "vhdxfile"), ImageFormat::vhdx);
    found_if(head.starts(0, "conectix"), ImageFormat::vhd);
    found_if(head.starts(0, "LUKS\xba\xbe"), ImageFormat::luks);
    found_if(head.starts(0, "WithoutFreeSpace") || head.starts(0, "WithouFreSpacExt"), ImageFormat::parallels);
    // The same condition as for listing qcow2 above, so the header is present exactly when that
    // format is, even if only to say why it is malformed.
    if (qcow && !qcow1) found.qcow2 = read_qcow2(head);
    return found;
}

}  // namespace vmr
