#include "run/download_first_run.hpp"

namespace vmr {

int run_download_first(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock) {
    const std::string& vm_name = run.vm_name;

    // Step 2: the file behind vda, from the running domain's description.
    console.banner(2, "获取虚拟机 " + vm_name + " 的原始磁盘路径");
    const auto raw_disk_vda = ops.get_vda_disk_path(vm_name);
    console.green("虚拟机 " + vm_name + " 的原始磁盘路径为：" + or_none(raw_disk_vda));
    if (!raw_disk_vda) {
        console.red("未找到虚拟机 " + vm_name + " 的 vda 磁盘文件，退出程序。");
        return 1;
    }
    // A swap that could not be made would be found only with the domain down.
    const auto staged = ops.staged_image_for(*raw_disk_vda);
    if (!staged) {
        console.red("无法在下载后替换磁盘文件：" + staged.error().message + "，退出程序。");
        return 1;
    }
    console.green("下载和校验期间虚拟机 " + vm_name + " 保持运行，模板文件先保存为：" + *staged);
    clock.sleep(30);

    // Whatever goes wrong from here to the comparison ends the run with the domain as it was.
    const auto domain_untouched = [&] {
        console.red("虚拟机 " + vm_name + " 未被关闭，其原始磁盘文件 " + *raw_disk_vda + " 未被改动。");
    };

    // Step 3: the download into the staging file.
    console.banner(3, "下载模板文件 " + run.template_file);
    const auto downloaded =
        ops.download_file_from_ftp(run.ftp_user, run.ftp_password, run.softlinkfile, *staged, run.expected);
    if (!downloaded && downloaded.error().kind == DownloadFailure::Kind::no_session) {
        domain_untouched();
        return 1;
    }
    // A transfer cut short leaves a staging file that fails the checksum and is continued by the
    // next run; one that failed after the last byte still has its whole file judged.
    console.green("模板文件 " + run.template_file + " 下载完成，保存为：" + *staged);

    // Step 4: its checksum, taken while it was written.
    console.banner(4, "检查下载后的模板文件 " + *staged + " 的 MD5 值");
    const auto newfile_md5_value = ops.calculate_md5(*staged);
    console.green("下载后的模板文件 " + *staged + " 的 MD5 值为：" + or_none(newfile_md5_value));

    // Step 5: compare as texts, case included.
    console.banner(5, "比较模板文件的 MD5 值");
    if (!newfile_md5_value || run.expected.md5 != *newfile_md5_value) {
        ops.reject_download(*staged);
        console.red("模板文件的 MD5 值不一致，下载失败！");
        console.red("请检查模板文件是否正确，或者重新下载。");
        domain_untouched();
        console.red("退出程序。");
        return 1;
    }
    console.green("模板文件的 MD5 值一致，下载成功！");
    // Made durable while the domain still runs, so that the downtime holds the renames alone.
    if (auto finished = ops.finish_download(*staged); !finished) {
        console.red("无法将下载的磁盘文件写入存储: " + finished.error().message + "，退出程序。");
        domain_untouched();
        return 1;
    }

    // Step 6: only the swap needs the domain down.
    console.banner(6, "关闭虚拟机 " + vm_name);
    if (!ops.check_vm_status_and_shutdown(vm_name)) {
        console.red("无法确认虚拟机 " + vm_name + " 已关闭，退出程序。");
        return 1;
    }

    // Step 7: the old image aside, the verified one in its place.
    console.banner(7, "将虚拟机 " + vm_name + " 的原始磁盘文件重命名为 .old");
    const auto swapped = ops.swap_in_staged_image(*raw_disk_vda, *staged);
    if (!swapped) {
        console.red("替换磁盘文件失败：" + swapped.error().message + "，退出程序。");
        return 1;
    }
    const std::optional<std::string> old_file_path = *swapped;
    console.green("虚拟机 " + vm_name + " 的原始磁盘文件重命名为：" + *old_file_path);
    console.green("下载的模板文件 " + *staged + " 已重命名为：" + *raw_disk_vda);

    // Step 8: start the domain on its new image.
    console.banner(8, "启动虚拟机 " + vm_name);
    ops.start_vm(vm_name);

    // Step 9: is it on the network?
    console.banner(9, "检查虚拟机 " + vm_name + " 的 IP 是否可用");
    const auto mac_list = ops.get_vm_mac_addresses(vm_name);
    const auto online_mac = ops.repeated_check_until_one_online(mac_list, 5, 10);
    console.green("虚拟机 " + vm_name + " 的 MAC 地址为：" + or_none(online_mac));

    // Step 10: the old image stays for the operator.
    console.banner(10, "请手动删除虚拟机 " + vm_name + " 的原始磁盘文件 " + or_none(old_file_path));
    if (!console.wait_for_enter("Upload complete. Press Enter to exit...")) {
        console.red("输入已结束，退出程序。");
        return 1;
    }
    return 0;
}

}  // namespace vmr
