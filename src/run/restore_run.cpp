#include "run/restore_run.hpp"

#include "base/visible_text.hpp"
#include "host/power.hpp"

namespace vmr {

int run_restore(const std::string& vm_name, Console& console, Operations& ops) {
    // The name comes from the command line: shown, not obeyed, like every answer.
    const std::string vm = visible_controls(vm_name);
    console.green("恢复虚拟机 " + vm + " 的原始磁盘文件");
    if (auto locked = ops.lock_domain(vm_name); !locked) {
        console.red("无法锁定虚拟机 " + vm + "：" + visible_controls(locked.error().message) + "，退出程序。");
        return 1;
    }
    // A running or paused QEMU holds the image open: swapping it under the guest would corrupt it.
    const auto state = ops.domain_state(vm_name);
    if (!state) {
        console.red("无法获取虚拟机 " + vm + " 的状态：" + visible_controls(state.error().message) + "，退出程序。");
        return 1;
    }
    if (*state != kDomainShutOff) {
        console.red("虚拟机 " + vm + " 未关闭（当前状态为: " + std::to_string(*state) + "），请先关闭它，退出程序。");
        return 1;
    }
    const auto disk = ops.get_vda_disk_path(vm_name);
    const std::string disk_shown = disk ? visible_controls(*disk) : std::string(kNone);
    console.green("虚拟机 " + vm + " 的原始磁盘路径为：" + disk_shown);
    if (!disk) {
        console.red("未找到虚拟机 " + vm + " 的 vda 磁盘文件，退出程序。");
        return 1;
    }
    if (auto restored = ops.put_back_set_aside_image(*disk); !restored) {
        console.red("无法恢复原始磁盘文件：" + visible_controls(restored.error().message) + "，退出程序。");
        return 1;
    }

    // The guest's entries from before would pass the look below without a sign of life.
    if (auto forgotten = ops.forget_guest_neighbours(vm_name); !forgotten)
        console.plain("无法清除虚拟机 " + vm + " 在本机 ARP 表中的旧记录（" + visible_controls(forgotten.error().message) +
                      "），找到的 MAC 地址可能来自恢复之前。");
    if (auto started = ops.start_vm(vm_name); !started) {
        console.red("虚拟机 " + vm + " 未能启动：" + visible_controls(started.error().message) + "，原始磁盘文件已放回 " +
                    disk_shown + "，退出程序。");
        return 1;
    }
    const auto mac_list = ops.get_vm_mac_addresses(vm_name);
    const auto online_mac = ops.repeated_check_until_one_online(mac_list, 5, 10);
    console.green("虚拟机 " + vm + " 的 MAC 地址为：" + (online_mac ? visible_controls(*online_mac) : std::string(kNone)));
    console.green("虚拟机 " + vm + " 已在原始磁盘文件 " + disk_shown + " 上运行");
    return 0;
}

}  // namespace vmr
