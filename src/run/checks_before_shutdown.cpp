#include "run/checks_before_shutdown.hpp"

#include <array>
#include <optional>
#include <utility>

#include "base/md5_digest.hpp"
#include "host/set_aside.hpp"
#include "run/image_judgement.hpp"
#include "transfer/ftp_reply.hpp"
#include "transfer/ftps_session.hpp"

namespace vmr {
namespace {

Result<> has_expected_md5(const ReimageCandidate& c, Operations&) {
    if (c.service.template_md5 && c.service.template_md5->is_string()) return {};
    return fail("没有模板 " + visible_controls(c.run.template_file) + " 的 MD5 值，无法校验下载的文件，退出程序。");
}

// The comparison takes texts as they are, case included, and a computed digest is 32 lowercase digits.
Result<> expected_md5_can_match(const ReimageCandidate& c, Operations&) {
    if (is_md5_hex(c.run.expected.md5)) return {};
    return fail("模板 " + visible_controls(c.run.template_file) + " 的 MD5 值 " + md5_line_value(c.service.template_md5) +
                " 不是 32 位小写十六进制数字，下载的文件不可能与之一致，退出程序。");
}

Result<> link_was_made(const ReimageCandidate& c, Operations&) {
    if (c.service.linked) return {};
    return fail("软链接 " + visible_controls(c.run.softlinkfile) + " 未能创建，无法下载模板文件，退出程序。");
}

// The download sends the part of the remote path after the last "/".
Result<> link_name_sendable_over_ftp(const ReimageCandidate& c, Operations&) {
    try {
        encode_command("RETR " + MyFTP::splitpath(c.remote_path).second);
        return {};
    } catch (const FtpError&) {
        return fail("文件名 " + visible_controls(c.run.softlinkfile) + " 无法以 ISO 8859-1 编码在 FTP 连接上发送，退出程序。");
    }
}

// A transient domain leaves libvirt when it shuts down: it could not be started on its new image,
// nor its old one put back. A domain that cannot be asked yet is left to steps 2 and 3 to explain.
Result<> domain_is_defined(const ReimageCandidate& c, Operations& ops) {
    const auto persistent = ops.domain_is_persistent(c.run.vm_name);
    if (!persistent || *persistent) return {};
    const std::string vm = visible_controls(c.run.vm_name);
    return fail("虚拟机 " + vm + " 是临时（transient）虚拟机，没有持久的定义：关机后它会从 libvirt 中消失，无法再启动，" +
                "也无法用 vm-reimage --restore 放回。请先用 virsh define 为它保存定义后重新运行，退出程序。");
}

// The red line for what lies at the disk path when the set-aside and the download would refuse it
// after the domain went down; nothing when they will take it.
std::optional<std::string> refusal_at_disk_path(const DiskPathLook& look, const std::string& vm_name,
                                                const std::string& remote_name) {
    const std::string disk = visible_controls(look.disk_path);
    // Either order would rename the link and not the image it names, and --restore puts back no
    // link: the undo the run promises would not work.
    if (look.occupant == DiskPathLook::Occupant::symbolic_link)
        return "磁盘路径 " + disk + " 是指向 " + visible_controls(look.link_target) +
               " 的符号链接：重装会把链接本身而不是它指向的磁盘映像重命名为 .old，vm-reimage --restore 也无法放回它。" +
               "请在虚拟机的定义中直接写入磁盘映像的路径后重新运行，退出程序。";
    if (look.occupant == DiskPathLook::Occupant::other)
        return "磁盘路径 " + disk + " 不是普通文件，无法在此处下载模板文件，退出程序。";
    // Only a file that the set-aside leaves in place reaches the download's judgement.
    if (look.occupant != DiskPathLook::Occupant::regular_file || !look.set_aside_taken) return std::nullopt;
    const std::string old_file = visible_controls(set_aside_path(look.disk_path));
    if (!look.mark)
        return "无法读取下载标记 " + disk + ".partial（" + visible_controls(look.mark.error().message) + "），无法判断 " + disk +
               " 是否为未完成的下载，退出程序。";
    if (!*look.mark)
        return "磁盘路径 " + disk + " 上的文件不是未完成的下载，而 " + old_file +
               " 已存在：前者可能是虚拟机正在使用的磁盘映像。如果 " + old_file +
               " 是上次重装留下的原始磁盘文件，请删除它后重新运行；如果要回到它，请运行 vm-reimage --restore " +
               visible_controls(vm_name) + "。退出程序。";
    // Another template's bytes are kept: they may be what the operator meant to finish.
    if ((*look.mark)->remote_name != remote_name)
        return "磁盘路径 " + disk + " 上是 " + visible_controls((*look.mark)->remote_name) + " 的未完成下载，不是 " +
               visible_controls(remote_name) + " 的：请用原来的模板名重新运行，或运行 vm-reimage --restore " + visible_controls(vm_name) +
               "，退出程序。";
    return std::nullopt;
}

// A disk path that cannot be found yet is no reason to stop here: the disk lookup step says why.
Result<> disk_path_takes_download(const ReimageCandidate& c, Operations& ops) {
    const auto look = ops.look_at_disk_path(c.run.vm_name, c.remote_path, c.run.expected.size);
    if (!look) return {};
    c.found.look = *look;
    if (auto refusal = refusal_at_disk_path(*look, c.run.vm_name, MyFTP::splitpath(c.remote_path).second))
        return fail(std::move(*refusal));
    if (const auto& shortage = look->shortage)
        return fail("磁盘空间不足：" + visible_controls(shortage->directory) + " 所在的文件系统只有 " +
                    std::to_string(shortage->available) + " 字节可用，下载模板还需要 " +
                    std::to_string(shortage->needed) + " 字节，并须留出 " + std::to_string(shortage->margin) +
                    " 字节的余量（room_margin），退出程序。");
    return {};
}

// The login probe proved the control connection only: the data connection, its TLS and the file
// itself are proven here, while the domain still runs on its image.
Result<> download_can_start(const ReimageCandidate& c, Operations& ops) {
    auto probed = ops.probe_download(c.run.ftp_user, c.run.ftp_password, c.run.softlinkfile, c.run.expected);
    if (probed) {
        c.found.probed = *std::move(probed);
        return {};
    }
    return fail("无法从 FTP 服务器下载 " + visible_controls(c.run.softlinkfile) + "：" +
                visible_controls(probed.error().message) + "，退出程序。");
}

// The template's own header, read from the server, against the format the domain reads its disk
// in: a file that names another on the host, or that the domain would read as something else, is
// refused while the domain still runs on its image. Without a disk path there is nothing to judge
// against, and the run stops at the disk lookup anyway.
Result<> template_fits_domain(const ReimageCandidate& c, Operations&) {
    auto& [look, probed, fit_line] = c.found;
    if (!look || !probed) return {};
    const std::string what = "模板文件 " + visible_controls(c.run.template_file);
    const auto judged = judge_image_head(probed->head, probed->size, look->declared_format);
    if (!judged)
        return fail(unfit_image_line(what, c.run.vm_name, judged.error().message) + "，退出程序。");
    fit_line = fit_image_line(what, *judged, c.run.vm_name, look->declared_format);
    return {};
}

using Check = Result<> (*)(const ReimageCandidate&, Operations&);

constexpr auto kChecks = std::to_array<Check>({
    has_expected_md5,
    expected_md5_can_match,
    link_was_made,
    link_name_sendable_over_ftp,
    domain_is_defined,
    disk_path_takes_download,
    download_can_start,
    template_fits_domain,
});

}  // namespace

Result<> check_before_shutdown(const ReimageCandidate& candidate, Operations& ops) {
    for (const Check check : kChecks)
        if (auto passed = check(candidate, ops); !passed) return passed;
    return {};
}

}  // namespace vmr
