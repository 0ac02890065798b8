// The accepted set is small on purpose: raw for a domain that reads raw, a plain qcow2 for one
// that reads qcow2. Whatever else a file is, or says of itself, is a reason not to boot it.
#include "image/image_fitness.hpp"

#include <cstdio>
#include <optional>

#include "base/binary_size_text.hpp"
#include "base/visible_text.hpp"
#include "image/image_inspection.hpp"

namespace vmr {
namespace {

// A format's name, and what a file of it is called in a line.
struct FormatText {
    const char* name;
    const char* what;
};

FormatText format_text(ImageFormat format) {
    switch (format) {
        case ImageFormat::qcow2: return {"qcow2", "qcow2 镜像"};
        case ImageFormat::qcow1: return {"qcow 第 1 版", "qcow 第 1 版镜像"};
        case ImageFormat::qed: return {"QED", "QED 镜像"};
        case ImageFormat::vmdk_sparse: return {"VMDK", "VMDK 镜像"};
        case ImageFormat::vmdk_descriptor: return {"VMDK 描述文件", "VMDK 描述文件（它可以指向主机上的任何文件）"};
        case ImageFormat::vdi: return {"VDI", "VDI 镜像"};
        case ImageFormat::vhdx: return {"VHDX", "VHDX 镜像"};
        case ImageFormat::vhd: return {"VHD", "VHD 镜像"};
        case ImageFormat::luks: return {"LUKS", "LUKS 加密卷"};
        case ImageFormat::parallels: return {"Parallels", "Parallels 镜像"};
    }
    return {"?", "未知格式的镜像"};
}

std::string bytes_text(std::uint64_t bytes) {
    std::string text = std::to_string(bytes) + " 字节";
    if (bytes >= 1024) text += "（" + binary_size_text(bytes) + "）";
    return text;
}

std::string qcow2_name(const Qcow2Header& q) {
    return q.malformed ? "qcow2 镜像" : "qcow2 第 " + std::to_string(q.version) + " 版镜像";
}

// A file name from the header for a line: after a space, its controls made visible, cut where a
// backing file name must end (a data file name may fill a whole cluster).
std::string shown_name(const std::optional<std::string>& name) {
    constexpr std::size_t kLongestShown = 1023;
    if (!name || name->empty()) return "";
    if (name->size() <= kLongestShown) return " " + visible_controls(*name);
    return " " + visible_controls(std::string_view(*name).substr(0, kLongestShown)) + "…";
}

// Why a qcow2 file cannot boot in a domain that reads qcow2, or nothing: what lets the guest
// reach a host file first, then what no reader may open, then what says the image is not sound.
std::optional<std::string> qcow2_defect(const Qcow2Header& q) {
    if (q.backing_file && !q.malformed)
        return "带有后备文件" + shown_name(q.backing_file) + "（虚拟机会读到主机上的这个文件）";
    if (q.data_file || q.data_file_bit)
        return "带有外部数据文件" + shown_name(q.data_file) + "（虚拟机会读写主机上的这个文件）";
    if (q.malformed) return *q.malformed;
    if (q.crypt_method == 1) return "采用旧式 AES 加密（没有密钥无法启动）";
    if (q.crypt_method == 2 || q.encryption_extension) return "采用 LUKS 加密（没有密钥无法启动）";
    if (q.crypt_method != 0) return "采用未知的加密方式 " + std::to_string(q.crypt_method);
    if (q.corrupt) return "标记为已损坏";
    if (q.unknown_incompatible != 0) {
        char bits[19];
        std::snprintf(bits, sizeof bits, "0x%llx", static_cast<unsigned long long>(q.unknown_incompatible));
        return std::string("带有未知的不兼容特性位 ") + bits + "（不认识它们的程序不能打开这个镜像）";
    }
    if (q.dirty) return "标记为未正常关闭（复制它时可能有程序正在写它）";
    return std::nullopt;
}

}  // namespace

Result<std::string> judge_image(std::span<const std::byte> head, std::uint64_t file_size,
                                std::string_view declared_format) {
    const ImageInspection found = inspect_image(head);
    const bool reads_raw = declared_format == "raw" || declared_format.empty();
    const bool reads_qcow2 = declared_format == "qcow2";

    std::string what;
    if (found.formats.empty()) {
        what = "raw 镜像";
    } else if (found.formats.size() > 1) {
        return fail(std::string("同时带有 ") + format_text(found.formats[0]).name + " 和 " +
                    format_text(found.formats[1]).name + " 头部的文件（无法确定它是哪种格式）");
    } else if (found.qcow2) {
        what = qcow2_name(*found.qcow2);
    } else {
        return fail(std::string(format_text(found.formats[0]).what) + "，本工具只重装 raw 和 qcow2 镜像");
    }

    if (!reads_raw && !reads_qcow2)
        return fail(what + "，虚拟机的磁盘却是 " + visible_controls(declared_format) +
                    " 格式（本工具只重装 raw 和 qcow2 磁盘）");
    if (!found.qcow2) {
        if (reads_qcow2) return fail(what + "（没有 qcow2 头部），虚拟机却按 qcow2 格式读取磁盘");
        return "raw 镜像，大小 " + bytes_text(file_size);
    }
    const Qcow2Header& q = *found.qcow2;
    if (reads_raw) {
        if (declared_format.empty()) return fail(what + "，虚拟机的磁盘却没有声明格式，会被当作 raw 读取");
        return fail(what + "，虚拟机却按 raw 格式读取磁盘");
    }
    if (const auto defect = qcow2_defect(q)) return fail(what + "，" + *defect);
    return what + "，虚拟大小 " + bytes_text(q.virtual_size);
}

}  // namespace vmr
