#include "run/download_first_run.hpp"

#include "run/disk_lookup.hpp"
#include "run/domain_restart.hpp"
#include "run/domain_shutdown.hpp"
#include "run/step_tables.hpp"
#include "run/verified_download.hpp"

namespace vmr {

Result<StagedImage> find_staging(const PreparedReimage& run, Console& console, Operations& ops) {
    // From the running domain's description.
    auto vda = disk_lookup_step(kDownloadFirstRun.number(Step::disk_lookup), run.vm_name, console, ops);
    if (!vda) return std::unexpected(vda.error());
    const std::string& raw_disk_vda = vda->path;
    const std::string vm = visible_controls(run.vm_name);
    // The swap replaces the image the domain boots next, which an edit of its definition since it
    // started may have changed: the two must be one file before anything is fetched.
    const auto next_boot = ops.get_next_boot_vda_disk_path(run.vm_name);
    if (!next_boot)
        return fail("无法读取虚拟机 " + vm + " 下次启动时的定义：" + visible_controls(next_boot.error().message) +
                    "，退出程序。");
    if (*next_boot != raw_disk_vda)
        return fail("虚拟机 " + vm + " 运行中使用的 vda 磁盘文件 " + visible_controls(raw_disk_vda) +
                    " 与其定义中下次启动时使用的 " + visible_controls(*next_boot) +
                    " 不同（定义在虚拟机启动后被修改过），替换前者不会改变它下次启动的磁盘。" +
                    "请先让定义生效（关机后再启动）或改回定义，然后重新运行，退出程序。");
    // A swap that could not be made would be found only with the domain down.
    auto staged = ops.staged_image_for(raw_disk_vda);
    if (!staged) return fail("无法在下载后替换磁盘文件：" + visible_controls(staged.error().message) + "，退出程序。");
    return StagedImage{std::move(vda->path), std::move(vda->declared_format), std::move(*staged)};
}

Result<> run_download_first(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock,
                            RunObserver& observer) {
    constexpr const ReimageSteps& steps = kDownloadFirstRun;
    const std::string vm = visible_controls(run.vm_name);

    const auto staging = find_staging(run, console, ops);
    if (!staging) return std::unexpected(staging.error());
    const std::string& raw_disk_vda = staging->disk_path;
    const std::string& staged = staging->staged_path;
    const std::string disk = visible_controls(raw_disk_vda);
    const std::string staged_shown = visible_controls(staged);
    console.green("下载和校验期间虚拟机 " + vm + " 保持运行，模板文件先保存为：" + staged_shown);
    clock.sleep(steps.pause_before_download_seconds);

    // Whatever goes wrong in the download or its verification ends the run with the domain as it was.
    const std::string untouched = "虚拟机 " + vm + " 未被关闭，其原始磁盘文件 " + disk + " 未被改动。";
    auto verified =
        download_and_verify(steps, run, staged, staging->declared_format, untouched, console, ops, observer);
    if (!verified) return std::unexpected(verified.error());

    // Only the swap needs the domain down.
    if (auto down = shutdown_step(steps.number(Step::shutdown), steps.shutdown_poll, run.vm_name, console, ops); !down) return down;
    // Shut off, the domain's description is the definition it will boot: still the disk staged beside?
    const auto booted = ops.get_vda_disk_path(run.vm_name);
    if (!booted || booted->path != raw_disk_vda)
        return fail("关机后虚拟机 " + vm + " 的 vda 磁盘文件为 " + (booted ? visible_controls(booted->path) : std::string("None")) + "，不是下载时的 " + disk +
                    "：未替换任何文件，虚拟机 " + vm + " 保持关闭，下载的模板文件留在 " + staged_shown + "，退出程序。");

    // The old image aside, the verified one in its place.
    console.banner(steps.number(Step::set_aside), "将虚拟机 " + vm + " 的原始磁盘文件重命名为 .old");
    const auto swapped = ops.swap_in_staged_image(raw_disk_vda, staged, *verified);
    if (!swapped) return fail("替换磁盘文件失败：" + visible_controls(swapped.error().message) + "，退出程序。");
    console.green("虚拟机 " + vm + " 的原始磁盘文件重命名为：" + visible_controls(*swapped));
    console.green("下载的模板文件 " + staged_shown + " 已重命名为：" + disk);

    return start_on_new_image(steps, run.vm_name, *swapped, console, ops, observer);
}

}  // namespace vmr
