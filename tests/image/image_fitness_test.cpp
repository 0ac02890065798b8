// Files made by qemu-img, or a clean qcow2 header with one field changed, judged against the
// format a domain reads its disk as.
#include "image/image_fitness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/image_inspection.hpp"
#include "support/child.hpp"
#include "support/result_text.hpp"
#include "support/test_data.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

test::TempDir& images() {
    static test::TempDir dir;
    return dir;
}

// The file's first kImageHeadBytes, as the caller hands them over.
std::string head_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(kImageHeadBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A file made by qemu-img: `create -f FORMAT [options] NAME SIZE`.
std::string made(const std::string& name, const std::string& format, std::vector<std::string> options,
                 const std::string& size = "1G") {
    const std::string path = images() / name;
    test::qemu_img_create(format, options, path, size);
    return head_of(path);
}

const std::string& clean_v3() {
    static const std::string bytes = made("clean-v3.qcow2", "qcow2", {}, "20G");
    return bytes;
}

std::uint32_t be32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// A header (the clean version 3 one unless told) with one big-endian field of `width` bytes set,
// cut to `cut` bytes.
std::string changed(std::size_t offset, std::uint64_t value, std::size_t width, std::size_t cut = std::string::npos,
                    std::string bytes = clean_v3()) {
    for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    return bytes.substr(0, cut);
}

// A zero-filled file with a signature written at its offset.
std::string signed_zeros(std::size_t offset, const std::string& signature, std::size_t size = 4096) {
    std::string bytes(size, '\0');
    bytes.replace(offset, signature.size(), signature);
    return bytes;
}

const std::string kLuksSecret = "--object=secret,id=s0,data=template-key";

struct Case {
    std::string name;
    std::function<std::string()> bytes;
    std::string declared;
    bool fit;
    std::string text;  // the success text, or the failure's
};

TEST(ImageFitness, JudgesEachKindOfFileAgainstTheDomainsFormat) {
    const std::string data_file = images() / "data.raw";
    const std::size_t header_length = be32(clean_v3(), 100);
    const std::string extension_at = std::to_string(header_length);
    const std::string v3 = "qcow2 第 3 版镜像，";
    const std::string clean_text = v3 + "虚拟大小 21474836480 字节（20 GiB）";
    const std::string other = "，本工具只重装 raw 和 qcow2 镜像";
    const auto clean = [] { return clean_v3(); };
    const auto zeros = [] { return std::string(1 << 20, '\0'); };

    const std::vector<Case> cases = {
        {"clean v3", clean, "qcow2", true, clean_text},
        {"clean v2", [] { return made("v2.qcow2", "qcow2", {"-o", "compat=0.10"}, "1536M"); }, "qcow2", true,
         "qcow2 第 2 版镜像，虚拟大小 1610612736 字节（1.5 GiB）"},
        {"qcow2 for raw", clean, "raw", false, v3 + "虚拟机却按 raw 格式读取磁盘"},
        {"qcow2 for no driver type", clean, "", false, v3 + "虚拟机的磁盘却没有声明格式，会被当作 raw 读取"},
        {"qcow2 for vmdk", clean, "vmdk", false, v3 + "虚拟机的磁盘却是 vmdk 格式（本工具只重装 raw 和 qcow2 磁盘）"},
        {"backing file", [] { return made("backed.qcow2", "qcow2", {"-u", "-b", "/etc/shadow", "-F", "raw"}); },
         "qcow2", false, v3 + "带有后备文件 /etc/shadow（虚拟机会读到主机上的这个文件）"},
        {"backing file with controls", [] { return made("backed2.qcow2", "qcow2", {"-u", "-b", "/srv/\x1b[2Ja", "-F", "raw"}); },
         "qcow2", false, v3 + "带有后备文件 /srv/\\x1b[2Ja（虚拟机会读到主机上的这个文件）"},
        {"backing file for raw", [] { return made("backed3.qcow2", "qcow2", {"-u", "-b", "/etc/shadow", "-F", "raw"}); },
         "raw", false, v3 + "虚拟机却按 raw 格式读取磁盘"},
        {"data file", [&] { return made("external.qcow2", "qcow2", {"-o", "data_file=" + data_file + ",data_file_raw=on"}); },
         "qcow2", false, v3 + "带有外部数据文件 " + data_file + "（虚拟机会读写主机上的这个文件）"},
        {"data file bit only", [] { return changed(72, 1 << 2, 8); }, "qcow2", false,
         v3 + "带有外部数据文件（虚拟机会读写主机上的这个文件）"},
        {"unknown incompatible bit", [] { return changed(72, 1 << 5, 8); }, "qcow2", false,
         v3 + "带有未知的不兼容特性位 0x20（不认识它们的程序不能打开这个镜像）"},
        {"unknown autoclear bit", [] { return changed(88, 1 << 7, 8); }, "qcow2", true, clean_text},
        {"LUKS encrypted",
         [] { return made("luks.qcow2", "qcow2", {kLuksSecret, "-o", "encrypt.format=luks,encrypt.key-secret=s0,encrypt.iter-time=10"}, "1M"); },
         "qcow2", false, v3 + "采用 LUKS 加密（没有密钥无法启动）"},
        {"legacy AES", [] { return changed(32, 1, 4); }, "qcow2", false, v3 + "采用旧式 AES 加密（没有密钥无法启动）"},
        {"unknown crypt method", [] { return changed(32, 7, 4); }, "qcow2", false, v3 + "采用未知的加密方式 7"},
        {"corrupt bit", [] { return changed(72, 1 << 1, 8); }, "qcow2", false, v3 + "标记为已损坏"},
        {"dirty bit", [] { return changed(72, 1, 8); }, "qcow2", false,
         v3 + "标记为未正常关闭（复制它时可能有程序正在写它）"},
        {"compression bit without a compression type", [] { return changed(72, 1 << 3, 8); }, "qcow2", false,
         "qcow2 镜像，压缩方式 0 与其不兼容特性位不符"},
        {"extended L2 entries in small clusters",
         [] { return changed(20, 13, 4, std::string::npos, made("l2.qcow2", "qcow2", {"-o", "extended_l2=on"})); }, "qcow2",
         false, "qcow2 镜像，使用扩展 L2 条目，簇大小却只有 8192 字节（至少要 16384 字节）"},
        {"extended L2 entries", [] { return made("l2b.qcow2", "qcow2", {"-o", "extended_l2=on"}); }, "qcow2", true,
         "qcow2 第 3 版镜像，虚拟大小 1073741824 字节（1 GiB）"},
        {"zstd compression", [] { return made("zstd.qcow2", "qcow2", {"-o", "compression_type=zstd"}); }, "qcow2", true,
         "qcow2 第 3 版镜像，虚拟大小 1073741824 字节（1 GiB）"},
        {"a persistent bitmap",
         [] {
             made("bitmap.qcow2", "qcow2", {});
             test::run_checked({"qemu-img", "bitmap", "--add", images() / "bitmap.qcow2", "b0"});
             return head_of(images() / "bitmap.qcow2");
         },
         "qcow2", true, "qcow2 第 3 版镜像，虚拟大小 1073741824 字节（1 GiB）"},
        {"version 4", [] { return changed(4, 4, 4); }, "qcow2", false, "qcow2 镜像，版本号 4 未知（只认得第 2、3 版）"},
        {"header cut short", [] { return clean_v3().substr(0, 50); }, "qcow2", false, "qcow2 镜像，头部不完整（只有 50 字节）"},
        {"header_length past the bytes given", [] { return changed(100, 400, 4, 200); }, "qcow2", false,
         "qcow2 镜像，头部长度 400 超出了所读的 200 字节"},
        {"header_length past the cluster", [] { return changed(100, 65544, 4); }, "qcow2", false,
         "qcow2 镜像，头部长度 65544 超出了第一个簇（65536 字节）"},
        {"header_length not a multiple of 8", [] { return changed(100, 108, 4); }, "qcow2", false,
         "qcow2 镜像，头部长度 108 不是 8 的倍数"},
        {"header_length below 104", [] { return changed(100, 96, 4); }, "qcow2", false, "qcow2 镜像，头部长度 96 小于 104 字节"},
        {"extension length past the cluster", [&] { return changed(header_length + 4, 65536, 4); }, "qcow2", false,
         "qcow2 镜像，第 " + extension_at + " 字节处的头部扩展长度 65536 超出了第一个簇"},
        {"extension past the bytes given", [&] { return clean_v3().substr(0, header_length + 16); }, "qcow2", false,
         "qcow2 镜像，第 " + extension_at + " 字节处的头部扩展超出了所读的 " + std::to_string(header_length + 16) + " 字节"},
        {"backing_file_offset past the bytes given",
         [] {
             std::string bytes = changed(8, 4096, 8, 1024);
             bytes[19] = 10;  // backing_file_size
             return bytes;
         },
         "qcow2", false, "qcow2 镜像，后备文件名位于所读的 1024 字节之外（第 4096 字节）"},
        {"backing_file_offset past the cluster", [] { return changed(8, 70000, 8); }, "qcow2", false,
         "qcow2 镜像，后备文件名位于第一个簇之外（第 70000 字节）"},
        {"cluster_bits below 9", [] { return changed(20, 8, 4); }, "qcow2", false, "qcow2 镜像，簇大小的位数 8 不在 9 到 21 之间"},
        {"cluster_bits above 21", [] { return changed(20, 22, 4); }, "qcow2", false,
         "qcow2 镜像，簇大小的位数 22 不在 9 到 21 之间"},
        {"2 MiB clusters", [] { return made("big-clusters.qcow2", "qcow2", {"-o", "cluster_size=2M"}); }, "qcow2", true,
         "qcow2 第 3 版镜像，虚拟大小 1073741824 字节（1 GiB）"},
        {"L1 table inside a cluster", [] { return changed(40, 0x30200, 8); }, "qcow2", false,
         "qcow2 镜像，L1 表的位置 197120 不在簇的边界上"},
        {"qcow2 that is also VDI", [] { return changed(64, 0x7f10dabe, 4); }, "qcow2", false,
         "同时带有 qcow2 和 VDI 头部的文件（无法确定它是哪种格式）"},
        {"qcow v1", [] { return made("v1.qcow", "qcow", {}); }, "qcow2", false, "qcow 第 1 版镜像" + other},
        {"QED", [] { return made("i.qed", "qed", {}); }, "raw", false, "QED 镜像" + other},
        {"VMDK sparse", [] { return made("i.vmdk", "vmdk", {}); }, "raw", false, "VMDK 镜像" + other},
        {"VMDK descriptor", [] { return made("flat.vmdk", "vmdk", {"-o", "subformat=monolithicFlat"}); }, "", false,
         "VMDK 描述文件（它可以指向主机上的任何文件）" + other},
        {"VDI", [] { return made("i.vdi", "vdi", {}); }, "raw", false, "VDI 镜像" + other},
        {"VHDX", [] { return made("i.vhdx", "vhdx", {}); }, "raw", false, "VHDX 镜像" + other},
        {"VHD dynamic", [] { return made("i.vhd", "vpc", {}); }, "", false, "VHD 镜像" + other},
        // Its signature only: qemu-img spends a second and more on every LUKS key it derives.
        {"LUKS", [] { return signed_zeros(0, "LUKS\xba\xbe"); }, "raw", false, "LUKS 加密卷" + other},
        {"Parallels", [] { return made("i.hdd", "parallels", {}); }, "raw", false, "Parallels 镜像" + other},
        {"Parallels, older signature", [] { return signed_zeros(0, "WithoutFreeSpace"); }, "raw", false,
         "Parallels 镜像" + other},
        {"VHD that is also VDI", [] { return signed_zeros(64, "\x7f\x10\xda\xbe", 512).replace(0, 8, "conectix"); }, "raw",
         false, "同时带有 VDI 和 VHD 头部的文件（无法确定它是哪种格式）"},
        {"zeros for raw", zeros, "raw", true, "raw 镜像，大小 1048576 字节（1 MiB）"},
        {"zeros for no driver type", zeros, "", true, "raw 镜像，大小 1048576 字节（1 MiB）"},
        {"zeros for qcow2", zeros, "qcow2", false, "raw 镜像（没有 qcow2 头部），虚拟机却按 qcow2 格式读取磁盘"},
        {"raw for vmdk, shown escaped", zeros, "vmdk\n", false,
         "raw 镜像，虚拟机的磁盘却是 vmdk\\x0a 格式（本工具只重装 raw 和 qcow2 磁盘）"},
        {"shorter than any header", [] { return std::string("QFI"); }, "raw", true, "raw 镜像，大小 3 字节"},
        {"shorter than any header, for qcow2", [] { return std::string("QFI"); }, "qcow2", false,
         "raw 镜像（没有 qcow2 头部），虚拟机却按 qcow2 格式读取磁盘"},
        {"empty for raw", [] { return std::string(); }, "", true, "raw 镜像，大小 0 字节"},
        {"empty for qcow2", [] { return std::string(); }, "qcow2", false,
         "raw 镜像（没有 qcow2 头部），虚拟机却按 qcow2 格式读取磁盘"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        const auto verdict = judge_image(std::as_bytes(std::span(bytes)), bytes.size(), c.declared);
        if (c.fit)
            EXPECT_EQ(verdict.value_or("(refused: " + test::failure_of(verdict).value_or("") + ")"), c.text);
        else
            EXPECT_EQ(test::failure_of(verdict), c.text);
    }
}

// What the verdict leaves out of its text: the sizes and names the header holds.
TEST(ImageInspection, ReadsTheFieldsOfAQcow2Header) {
    const std::string bytes = made("small-clusters.qcow2", "qcow2", {"-u", "-b", "base.img", "-F", "raw", "-o", "cluster_size=4096"});
    const ImageInspection found = inspect_image(std::as_bytes(std::span(bytes)));
    ASSERT_TRUE(found.qcow2);
    EXPECT_EQ(found.qcow2->version, 3u);
    EXPECT_EQ(found.qcow2->cluster_size, 4096u);
    EXPECT_EQ(found.qcow2->virtual_size, 1u << 30);
    EXPECT_EQ(found.qcow2->backing_file, "base.img");
    EXPECT_EQ(found.qcow2->backing_format, "raw");
    EXPECT_FALSE(found.qcow2->malformed);

    const std::string autoclear = changed(88, 0x83, 8);
    EXPECT_EQ(inspect_image(std::as_bytes(std::span(autoclear))).qcow2->unknown_autoclear, 0x80u);
}

}  // namespace
}  // namespace vmr
