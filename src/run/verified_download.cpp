#include "run/verified_download.hpp"

#include "run/image_judgement.hpp"
#include "run/run_stop.hpp"

namespace vmr {

Result<FileDescriptor> download_and_verify(const ReimageSteps& steps, const PreparedReimage& run,
                                           const std::string& local_path, const std::string& declared_format,
                                           std::string_view stop_note, Console& console, Operations& ops,
                                           RunObserver& observer) {
    const auto note = [&] {
        if (!stop_note.empty()) console.red(stop_note);
    };
    const std::string path = visible_controls(local_path);
    const std::string template_shown = visible_controls(run.template_file);

    console.banner(steps.number(Step::download), "下载模板文件 " + template_shown);
    // Its session failure has been reported. A transfer cut short is said here, and the checksum
    // and the comparison judge whatever the file holds.
    auto downloaded =
        ops.download_file_from_ftp(run.ftp_user, run.ftp_password, run.softlinkfile, local_path, run.expected);
    observer.download_ended(downloaded);
    if (!downloaded) {
        note();
        return stop_already_told();
    }
    if (!downloaded->transfer) console.plain("下载文件失败: " + visible_controls(downloaded->transfer.error().message));
    console.green("模板文件 " + template_shown + " 下载完成，保存为：" + path);

    console.banner(steps.number(Step::checksum), "检查下载后的模板文件 " + path + " 的 MD5 值");
    // The download hashed the file as it wrote it; it is read again only when it was never opened.
    const auto newfile_md5_value = downloaded->md5 ? *downloaded->md5 : ops.calculate_md5(local_path);
    console.green("下载后的模板文件 " + path + " 的 MD5 值为：" +
                  shown_or_none(newfile_md5_value));

    // Compared as texts, case included.
    console.banner(steps.number(Step::comparison), "比较模板文件的 MD5 值");
    const bool equal = newfile_md5_value && run.expected.md5 == *newfile_md5_value;
    if (!equal) {
        // A whole file that fails is worthless, and the next run must fetch it anew rather than
        // judge these bytes once more; a file cut short is continued by the next run.
        if (downloaded->whole) {
            if (auto rejected = ops.reject_download(local_path); !rejected)
                console.plain("无法标记校验失败的下载文件: " + visible_controls(rejected.error().message));
        }
        console.red("模板文件的 MD5 值不一致，下载失败！");
        console.red("请检查模板文件是否正确，或者重新下载。");
        note();
        console.red("退出程序。");
        return stop_already_told();
    }
    console.green("模板文件的 MD5 值一致，下载成功！");

    // The file on the server may have been replaced since the probe judged its head, while the
    // service's MD5 still described it: what the domain will boot is judged once more.
    const auto refuse = [&](const std::string& why) {
        if (auto rejected = ops.reject_download(local_path); !rejected)
            console.plain("无法标记校验失败的下载文件: " + visible_controls(rejected.error().message));
        console.red(why + "，已标记为下载失败，退出程序。");
        note();
        return stop_already_told();
    };
    const auto head = ops.read_image_head(local_path);
    if (!head) return refuse("无法读取下载的文件 " + path + " 的文件头：" + visible_controls(head.error().message));
    if (const auto judged = judge_image_head(head->bytes, head->size, declared_format); !judged)
        return refuse(unfit_image_line("下载的文件 " + path, run.vm_name, judged.error().message));
    if (auto finished = ops.finish_download(local_path); !finished) {
        console.red("无法将下载的磁盘文件写入存储: " + visible_controls(finished.error().message) + "，退出程序。");
        note();
        return stop_already_told();
    }
    return std::move(downloaded->file);
}

}  // namespace vmr
