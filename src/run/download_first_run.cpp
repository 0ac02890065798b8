#include "run/download_first_run.hpp"

#include "run/disk_lookup.hpp"
#include "run/domain_restart.hpp"
#include "run/domain_shutdown.hpp"
#include "run/step_tables.hpp"
#include "run/verified_download.hpp"

namespace vmr {

Result<> run_download_first(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock) {
    constexpr const ReimageSteps& steps = kDownloadFirstRun;
    const std::string vm = visible_controls(run.vm_name);

    // From the running domain's description.
    const auto raw_disk_vda = disk_lookup_step(steps.number(Step::disk_lookup), run.vm_name, console, ops);
    if (!raw_disk_vda) return std::unexpected(raw_disk_vda.error());
    const std::string disk = visible_controls(*raw_disk_vda);
    // A swap that could not be made would be found only with the domain down.
    const auto staged = ops.staged_image_for(*raw_disk_vda);
    if (!staged) return fail("无法在下载后替换磁盘文件：" + visible_controls(staged.error().message) + "，退出程序。");
    const std::string staged_shown = visible_controls(*staged);
    console.green("下载和校验期间虚拟机 " + vm + " 保持运行，模板文件先保存为：" + staged_shown);
    clock.sleep(steps.pause_before_download_seconds);

    // Whatever goes wrong in the download or its verification ends the run with the domain as it was.
    const std::string untouched = "虚拟机 " + vm + " 未被关闭，其原始磁盘文件 " + disk + " 未被改动。";
    if (auto verified = download_and_verify(steps, run, *staged, untouched, console, ops); !verified) return verified;

    // Only the swap needs the domain down.
    if (auto down = shutdown_step(steps.number(Step::shutdown), steps.shutdown_poll, run.vm_name, console, ops); !down) return down;

    // The old image aside, the verified one in its place.
    console.banner(steps.number(Step::set_aside), "将虚拟机 " + vm + " 的原始磁盘文件重命名为 .old");
    const auto swapped = ops.swap_in_staged_image(*raw_disk_vda, *staged);
    if (!swapped) return fail("替换磁盘文件失败：" + visible_controls(swapped.error().message) + "，退出程序。");
    console.green("虚拟机 " + vm + " 的原始磁盘文件重命名为：" + visible_controls(*swapped));
    console.green("下载的模板文件 " + staged_shown + " 已重命名为：" + disk);

    return start_on_new_image(steps, run.vm_name, *swapped, console, ops);
}

}  // namespace vmr
