#include "run/restore_run.hpp"

#include "host/power.hpp"

namespace vmr {

int run_restore(const std::string& vm_name, Console& console, Operations& ops) {
    console.green("恢复虚拟机 " + vm_name + " 的原始磁盘文件");
    if (auto locked = ops.lock_domain(vm_name); !locked) {
        console.red("无法锁定虚拟机 " + vm_name + "：" + locked.error().message + "，退出程序。");
        return 1;
    }
    // A running or paused QEMU holds the image open: swapping it under the guest would corrupt it.
    const auto state = ops.domain_state(vm_name);
    if (!state) {
        console.red("无法获取虚拟机 " + vm_name + " 的状态：" + state.error().message + "，退出程序。");
        return 1;
    }
    if (*state != kDomainShutOff) {
        console.red("虚拟机 " + vm_name + " 未关闭（当前状态为: " + std::to_string(*state) + "），请先关闭它，退出程序。");
        return 1;
    }
    const auto disk = ops.get_vda_disk_path(vm_name);
    console.green("虚拟机 " + vm_name + " 的原始磁盘路径为：" + or_none(disk));
    if (!disk) {
        console.red("未找到虚拟机 " + vm_name + " 的 vda 磁盘文件，退出程序。");
        return 1;
    }
    if (auto restored = ops.put_back_set_aside_image(*disk); !restored) {
        console.red("无法恢复原始磁盘文件：" + restored.error().message + "，退出程序。");
        return 1;
    }

    ops.start_vm(vm_name);
    const auto now = ops.domain_state(vm_name);
    if (!now || *now != kDomainRunning) {
        console.red("虚拟机 " + vm_name + " 未能启动，原始磁盘文件已放回 " + *disk + "，退出程序。");
        return 1;
    }
    const auto mac_list = ops.get_vm_mac_addresses(vm_name);
    const auto online_mac = ops.repeated_check_until_one_online(mac_list, 5, 10);
    console.green("虚拟机 " + vm_name + " 的 MAC 地址为：" + or_none(online_mac));
    console.green("虚拟机 " + vm_name + " 已在原始磁盘文件 " + *disk + " 上运行");
    return 0;
}

}  // namespace vmr
