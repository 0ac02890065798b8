#include "run/clone_run.hpp"

#include <cstdint>

#include "base/md5_digest.hpp"
#include "base/visible_text.hpp"
#include "base/wipe_on_exit.hpp"
#include "protocol/service_protocol.hpp"
#include "run/domain_restart.hpp"
#include "run/download_first_run.hpp"
#include "run/shown_text.hpp"
#include "run/verified_download.hpp"
#include "transfer/ftp_reply.hpp"
#include "transfer/ftps_session.hpp"

namespace vmr {
namespace {

// Standard input ended where an answer or an Enter was awaited: going on without it would
// act on a guess, so the run stops here.
int input_ended(Console& console) {
    console.red("输入已结束，退出程序。");
    return 1;
}

// An answer that cannot be used as typed stops the run before anything is touched.
int answer_refused(Console& console, AnswerRefusal why) {
    switch (why) {
        case AnswerRefusal::input_ended:
            return input_ended(console);
        case AnswerRefusal::too_long:
            console.red("输入过长（超过 " + std::to_string(kMaxAnswerBytes) + " 字节），退出程序。");
            return 1;
        case AnswerRefusal::holds_nul:
            console.red("输入中含有空字符 (NUL)，退出程序。");
            return 1;
        case AnswerRefusal::not_in_terminal_encoding:
            console.red("输入不是终端字符编码的有效文字，退出程序。");
            return 1;
    }
    return 1;
}

std::string md5_line_value(const std::optional<Json>& md5) {
    if (!md5) return std::string(kNone);
    if (md5->is_string()) return shown(md5->get<std::string>());
    return brace_notation(*md5);
}

// The template's size in bytes, where the service's reply says it.
std::optional<std::uint64_t> template_size(const Result<Json>& reply) {
    const std::string member(protocol::kSize);
    if (!reply || !reply->is_object() || !reply->contains(member)) return std::nullopt;
    const Json& size = (*reply)[member];
    if (size.is_number_unsigned()) return size.get<std::uint64_t>();
    if (size.is_number_integer() && size.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(size.get<std::int64_t>());
    return std::nullopt;
}

// The red line for what lies at the disk path when steps 4 and 5 would refuse it after the domain
// went down; nothing when they will take it.
std::optional<std::string> refusal_at_disk_path(const DiskPathLook& look, const std::string& vm_name,
                                                const std::string& remote_name) {
    const std::string disk = shown(look.disk_path);
    if (look.occupant == DiskPathLook::Occupant::other)
        return "磁盘路径 " + disk + " 不是普通文件，无法在此处下载模板文件，退出程序。";
    // Only a file that step 4 leaves in place reaches the download's judgement.
    if (look.occupant != DiskPathLook::Occupant::regular_file || !look.set_aside_taken) return std::nullopt;
    const std::string old_file = shown(set_aside_path(look.disk_path));
    if (!look.mark)
        return "无法读取下载标记 " + disk + ".partial（" + shown(look.mark.error().message) + "），无法判断 " + disk +
               " 是否为未完成的下载，退出程序。";
    if (!*look.mark)
        return "磁盘路径 " + disk + " 上的文件不是未完成的下载，而 " + old_file +
               " 已存在：前者可能是虚拟机正在使用的磁盘映像。如果 " + old_file +
               " 是上次重装留下的原始磁盘文件，请删除它后重新运行；如果要回到它，请运行 vm-reimage --restore " +
               shown(vm_name) + "。退出程序。";
    // Another template's bytes are kept: they may be what the operator meant to finish.
    if ((*look.mark)->remote_name != remote_name)
        return "磁盘路径 " + disk + " 上是 " + shown((*look.mark)->remote_name) + " 的未完成下载，不是 " +
               shown(remote_name) + " 的：请用原来的模板名重新运行，或运行 vm-reimage --restore " + shown(vm_name) +
               "，退出程序。";
    return std::nullopt;
}

// Whether the download could ask the FTP server for this file at all: it sends the part of the
// remote path after the last "/".
bool sendable_as_ftp_name(const std::string& remote_path) {
    try {
        encode_command("RETR " + MyFTP::splitpath(remote_path).second);
        return true;
    } catch (const FtpError&) {
        return false;
    }
}

}  // namespace

int run_clone(const RunSettings& settings, Console& console, Operations& ops, Clock& clock) {
    const auto vm_name = console.ask("请输入虚拟机的名字: [例如 vps_123]:");
    if (!vm_name) return answer_refused(console, vm_name.error());
    const auto template_file = console.ask("请输入克隆模板的名字: [例如 vps_123.qcow2]: ");
    if (!template_file) return answer_refused(console, template_file.error());
    const auto ftp_user = console.ask("请输入 FTP 用户名: [例如 xxx]: ");
    if (!ftp_user) return answer_refused(console, ftp_user.error());
    auto ftp_password = console.ask_hidden("请输入 FTP 密码: [例如 xxx]: ");
    if (!ftp_password) return answer_refused(console, ftp_password.error());
    // However the run ends, the password's last copy of ours is overwritten before it is freed.
    const WipeOnExit wipe_password(*ftp_password);
    const std::string vm = shown(*vm_name);
    const std::string template_shown = shown(*template_file);

    // Two runs on one domain would write into one disk file, and the first to finish would start
    // the guest while the other still writes: the second stops before anything is asked of anyone.
    if (auto locked = ops.lock_domain(*vm_name); !locked) {
        console.red("无法锁定虚拟机 " + vm + "：" + shown(locked.error().message) + "，退出程序。");
        return 1;
    }

    // Login probe: prove the credentials before anything on the host is touched.
    if (auto probe = ops.connect_probe(*ftp_user, *ftp_password); !probe) {
        console.plain("Failed to connect or login: " + shown(probe.error().message));
        if (!console.wait_for_enter("Press Enter to exit.")) return input_ended(console);
        return 1;
    }
    console.plain("Successfully connected and logged into the FTP server.");
    // The login is proven either way; a QUIT that is answered badly only gets a word.
    if (auto quit = ops.quit_probe(); !quit) console.error("QUIT failed: " + shown(quit.error().message));

    // Step 1: the expected checksum.
    console.banner(1, "获取模板文件的 MD5 值");
    std::optional<Json> template_md5;
    // Only the poll's reply counts: the service may have been asked before.
    (void)ops.caculate_template_md5(*template_file);
    const auto templateinfo = ops.get_template_md5(*template_file);
    const std::string md5_member(protocol::kMd5);
    if (templateinfo && templateinfo->is_object() && templateinfo->contains(md5_member)) {
        template_md5 = (*templateinfo)[md5_member];
        console.green("模板 " + template_shown + " 的 MD5 值为：" + md5_line_value(template_md5));
    } else {
        console.red("获取模板 " + template_shown + " MD5 值失败");
    }

    // The link request. Without the link the download would find nothing, or whatever else stands
    // under that name: only a link that was made is announced.
    const bool linked = ops.create_symlink(*template_file).has_value();
    const std::string softlinkfile = settings.link_prefix + *template_file;
    const std::string link_shown = shown(softlinkfile);
    if (linked) console.green("软链接创建成功，软链接文件名为：" + link_shown);

    // Whatever makes step 7 unreachable, or steps 4 and 5 refuse, stops the run here, before the
    // domain is taken down, rather than leave it down with its image aside.
    if (!template_md5 || !template_md5->is_string()) {
        console.red("没有模板 " + template_shown + " 的 MD5 值，无法校验下载的文件，退出程序。");
        return 1;
    }
    // Step 7 compares texts, case included, with the 32 lowercase digits of a computed digest.
    if (!is_md5_hex(template_md5->get<std::string>())) {
        console.red("模板 " + template_shown + " 的 MD5 值 " + md5_line_value(template_md5) +
                    " 不是 32 位小写十六进制数字，下载的文件不可能与之一致，退出程序。");
        return 1;
    }
    const ExpectedTemplate expected{template_md5->get<std::string>(), template_size(templateinfo)};
    if (!linked) {
        console.red("软链接 " + link_shown + " 未能创建，无法下载模板文件，退出程序。");
        return 1;
    }
    const std::string remote_path = settings.remote_dir + softlinkfile;
    if (!sendable_as_ftp_name(remote_path)) {
        console.red("文件名 " + link_shown + " 无法以 ISO 8859-1 编码在 FTP 连接上发送，退出程序。");
        return 1;
    }
    // A disk path that cannot be found yet is no reason to stop here: steps 2 and 3 say why.
    if (const auto look = ops.look_at_disk_path(*vm_name, remote_path, expected.size)) {
        if (const auto refusal = refusal_at_disk_path(*look, *vm_name, MyFTP::splitpath(remote_path).second)) {
            console.red(*refusal);
            return 1;
        }
        if (const auto& shortage = look->shortage) {
            console.red("磁盘空间不足：" + shown(shortage->directory) + " 所在的文件系统只有 " +
                        std::to_string(shortage->available) + " 字节可用，下载模板还需要 " +
                        std::to_string(shortage->needed) + " 字节，退出程序。");
            return 1;
        }
    }
    // The login probe proved the control connection only: the data connection, its TLS and the
    // file itself are proven here, while the domain still runs on its image.
    if (auto probed = ops.probe_download(*ftp_user, *ftp_password, softlinkfile, expected); !probed) {
        console.red("无法从 FTP 服务器下载 " + link_shown + "：" + shown(probed.error().message) + "，退出程序。");
        return 1;
    }

    const PreparedReimage prepared{*vm_name, *template_file, *ftp_user, *ftp_password, softlinkfile, expected};
    if (settings.download_first) return run_download_first(prepared, console, ops, clock);

    // Step 2: the domain must be down before its disk is touched.
    console.banner(2, "关闭虚拟机 " + vm);
    if (!ops.check_vm_status_and_shutdown(*vm_name)) {
        console.red("无法确认虚拟机 " + vm + " 已关闭，退出程序。");
        return 1;
    }

    // Step 3: the file behind vda.
    console.banner(3, "获取虚拟机 " + vm + " 的原始磁盘路径");
    const auto raw_disk_vda = ops.get_vda_disk_path(*vm_name);
    console.green("虚拟机 " + vm + " 的原始磁盘路径为：" + (raw_disk_vda ? shown(*raw_disk_vda) : std::string(kNone)));
    if (!raw_disk_vda) {
        console.red("未找到虚拟机 " + vm + " 的 vda 磁盘文件，退出程序。");
        return 1;
    }

    // Step 4: set the image aside.
    console.banner(4, "将虚拟机 " + vm + " 的原始磁盘文件重命名为 .old");
    const SetAside set_aside = ops.rename_file_with_old_suffix(*raw_disk_vda);
    if (!set_aside) {
        console.red("重命名磁盘文件失败: " + shown(set_aside.error().message) + "，退出程序。");
        return 1;
    }
    const std::optional<std::string>& old_file_path = *set_aside;
    console.green("虚拟机 " + vm + " 的原始磁盘文件重命名为：" + shown_or_none(old_file_path));
    clock.sleep(30);

    // Steps 5 to 7: the download into the disk path, its checksum, the comparison.
    if (!download_and_verify(5, prepared, *raw_disk_vda, {}, console, ops)) return 1;

    return start_on_new_image(*vm_name, old_file_path, console, ops);
}

}  // namespace vmr
