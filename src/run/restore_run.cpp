#include "run/restore_run.hpp"

#include "host/power.hpp"
#include "run/disk_lookup.hpp"
#include "run/domain_restart.hpp"
#include "run/run_stop.hpp"
#include "run/step_tables.hpp"

namespace vmr {
namespace {

Result<> restore(const std::string& vm_name, Console& console, Operations& ops) {
    // The name comes from the command line: shown, not obeyed, like every answer.
    const std::string vm = visible_controls(vm_name);
    console.green("恢复虚拟机 " + vm + " 的原始磁盘文件");
    if (auto locked = ops.lock_domain(vm_name); !locked)
        return fail("无法锁定虚拟机 " + vm + "：" + visible_controls(locked.error().message) + "，退出程序。");
    // A running or paused QEMU holds the image open: swapping it under the guest would corrupt it.
    const auto state = ops.domain_state(vm_name);
    if (!state) return fail("无法获取虚拟机 " + vm + " 的状态：" + visible_controls(state.error().message) + "，退出程序。");
    if (*state != kDomainShutOff)
        return fail("虚拟机 " + vm + " 未关闭（当前状态为: " + std::to_string(*state) + "），请先关闭它，退出程序。");
    // The guest's own former disk: its format is not looked at, since the guest could have
    // written any header into it.
    const auto found = find_vda_disk(vm_name, console, ops);
    if (!found) return std::unexpected(found.error());
    const std::string& disk = found->path;
    const std::string disk_shown = visible_controls(disk);
    if (auto restored = ops.put_back_set_aside_image(disk); !restored)
        return fail("无法恢复原始磁盘文件：" + visible_controls(restored.error().message) + "，退出程序。");

    // The guest's entries from before would pass the look below without a sign of life.
    if (auto forgotten = ops.forget_guest_neighbours(vm_name); !forgotten)
        console.plain("无法清除虚拟机 " + vm + " 在本机 ARP 表中的旧记录（" +
                      visible_controls(forgotten.error().message) + "），找到的 MAC 地址可能来自恢复之前。");
    if (auto started = ops.start_vm(vm_name); !started)
        return fail("虚拟机 " + vm + " 未能启动：" + visible_controls(started.error().message) + "，原始磁盘文件已放回 " +
                    disk_shown + "，退出程序。");
    look_for_guest(vm_name, kRestoreLooks, console, ops);
    console.green("虚拟机 " + vm + " 已在原始磁盘文件 " + disk_shown + " 上运行");
    return {};
}

}  // namespace

int run_restore(const std::string& vm_name, Console& console, Operations& ops) {
    return exit_status(console, restore(vm_name, console, ops));
}

}  // namespace vmr
