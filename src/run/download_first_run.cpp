#include "run/download_first_run.hpp"

#include "run/domain_restart.hpp"
#include "run/shown_text.hpp"
#include "run/verified_download.hpp"

namespace vmr {

int run_download_first(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock) {
    const std::string vm = shown(run.vm_name);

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

    // Steps 3 to 5: the download into the staging file, its checksum, the comparison. Whatever
    // goes wrong there ends the run with the domain as it was.
    const std::string untouched = "虚拟机 " + vm + " 未被关闭，其原始磁盘文件 " + disk + " 未被改动。";
    if (!download_and_verify(3, run, *staged, untouched, console, ops)) return 1;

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
