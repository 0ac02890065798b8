#include "run/ten_step_run.hpp"

#include "run/disk_lookup.hpp"
#include "run/domain_restart.hpp"
#include "run/domain_shutdown.hpp"
#include "run/step_tables.hpp"
#include "run/verified_download.hpp"

namespace vmr {

Result<> run_ten_steps(const PreparedReimage& run, Console& console, Operations& ops, Clock& clock,
                       RunObserver& observer) {
    constexpr const ReimageSteps& steps = kTenStepRun;
    const std::string vm = visible_controls(run.vm_name);

    // The domain must be down before its disk is touched.
    if (auto down = shutdown_step(steps.number(Step::shutdown), steps.shutdown_poll, run.vm_name, console, ops); !down) return down;
    const auto raw_disk_vda = disk_lookup_step(steps.number(Step::disk_lookup), run.vm_name, console, ops);
    if (!raw_disk_vda) return std::unexpected(raw_disk_vda.error());

    console.banner(steps.number(Step::set_aside), "将虚拟机 " + vm + " 的原始磁盘文件重命名为 .old");
    const SetAside set_aside = ops.rename_file_with_old_suffix(raw_disk_vda->path);
    if (!set_aside) return fail("重命名磁盘文件失败: " + visible_controls(set_aside.error().message) + "，退出程序。");
    const std::optional<std::string>& old_file_path = *set_aside;
    console.green("虚拟机 " + vm + " 的原始磁盘文件重命名为：" + shown_or_none(old_file_path));
    clock.sleep(steps.pause_before_download_seconds);

    if (auto verified = download_and_verify(steps, run, raw_disk_vda->path, raw_disk_vda->declared_format, {},
                                            console, ops, observer);
        !verified)
        return std::unexpected(verified.error());
    return start_on_new_image(steps, run.vm_name, old_file_path, console, ops, observer);
}

}  // namespace vmr
