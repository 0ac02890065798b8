#include "run/download_first_run.hpp"

#include "run/domain_restart.hpp"
#include "run/shown_text.hpp"

namespace vmr {

int run_download_first(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock) {
    const std::string vm = shown(run.vm_name);
    const std::string template_shown = shown(run.template_file);

    // Step 2: the file behind vda, from the running domain's description.
    console.banner(2, "获取虚拟机 " + vm + " 的原始磁盘路径");
    const auto raw_disk_vda = ops.get_vda_disk_path(run.vm_name);
    console.green("虚拟机 " + vm + " 的原始磁盘路径为：" + (raw_disk_vda ? shown(*raw_disk_vda) : std::string(kNone)));
    if (!raw_disk_vda) {
        console.red("未找到虚拟机 " + vm + " 的 vda 磁盘文件，退出程序。");
        return 1;
    }
    const std::string disk = shown(*raw_disk_vda);
    // A swap that could not be made would be found only with the domain down.
    const auto staged = ops.staged_image_for(*raw_disk_vda);
    if (!staged) {
        console.red("无法在下载后替换磁盘文件：" + shown(staged.error().message) + "，退出程序。");
        return 1;
    }
    const std::string staged_shown = shown(*staged);
    console.green("下载和校验期间虚拟机 " + vm + " 保持运行，模板文件先保存为：" + staged_shown);
    clock.sleep(30);

    // Whatever goes wrong from here to the comparison ends the run with the domain as it was.
    const auto domain_untouched = [&] { console.red("虚拟机 " + vm + " 未被关闭，其原始磁盘文件 " + disk + " 未被改动。"); };

    // Step 3: the download into the staging file. Its session failure has been reported; every
    // other failure too, and steps 4 and 5 judge whatever the staging file holds: a file cut
    // short fails and is continued by the next run.
    console.banner(3, "下载模板文件 " + template_shown);
    const auto downloaded =
        ops.download_file_from_ftp(run.ftp_user, run.ftp_password, run.softlinkfile, *staged, run.expected);
    if (!downloaded) {
        domain_untouched();
        return 1;
    }
    console.green("模板文件 " + template_shown + " 下载完成，保存为：" + staged_shown);

    // Step 4: its checksum, taken while it was written.
    console.banner(4, "检查下载后的模板文件 " + staged_shown + " 的 MD5 值");
    const auto newfile_md5_value = ops.calculate_md5(*staged);
    console.green("下载后的模板文件 " + staged_shown + " 的 MD5 值为：" +
                  (newfile_md5_value ? shown(*newfile_md5_value) : std::string(kNone)));

    // Step 5: compare as texts, case included.
    console.banner(5, "比较模板文件的 MD5 值");
    if (!newfile_md5_value || run.expected.md5 != *newfile_md5_value) {
        if (downloaded->whole) {
            if (auto rejected = ops.reject_download(*staged); !rejected)
                console.plain("无法标记校验失败的下载文件: " + shown(rejected.error().message));
        }
        console.red("模板文件的 MD5 值不一致，下载失败！");
        console.red("请检查模板文件是否正确，或者重新下载。");
        domain_untouched();
        console.red("退出程序。");
        return 1;
    }
    console.green("模板文件的 MD5 值一致，下载成功！");
    // Made durable while the domain still runs, so that the downtime holds the renames alone.
    if (auto finished = ops.finish_download(*staged); !finished) {
        console.red("无法将下载的磁盘文件写入存储: " + shown(finished.error().message) + "，退出程序。");
        domain_untouched();
        return 1;
    }

    // Step 6: only the swap needs the domain down.
    console.banner(6, "关闭虚拟机 " + vm);
    if (!ops.check_vm_status_and_shutdown(run.vm_name)) {
        console.red("无法确认虚拟机 " + vm + " 已关闭，退出程序。");
        return 1;
    }

    // Step 7: the old image aside, the verified one in its place.
    console.banner(7, "将虚拟机 " + vm + " 的原始磁盘文件重命名为 .old");
    const auto swapped = ops.swap_in_staged_image(*raw_disk_vda, *staged);
    if (!swapped) {
        console.red("替换磁盘文件失败：" + shown(swapped.error().message) + "，退出程序。");
        return 1;
    }
    console.green("虚拟机 " + vm + " 的原始磁盘文件重命名为：" + shown(*swapped));
    console.green("下载的模板文件 " + staged_shown + " 已重命名为：" + disk);

    return start_on_new_image(run.vm_name, *swapped, console, ops);
}

}  // namespace vmr
