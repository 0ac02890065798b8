#include "run/domain_restart.hpp"

namespace vmr {

void look_for_guest(const std::string& vm_name, LivenessLooks looks, Console& console, Operations& ops) {
    const auto mac_list = ops.get_vm_mac_addresses(vm_name);
    const auto online_mac = ops.repeated_check_until_one_online(mac_list, looks.attempts, looks.interval_seconds);
    console.green("虚拟机 " + visible_controls(vm_name) + " 的 MAC 地址为：" + shown_or_none(online_mac));
}

Result<> start_on_new_image(const ReimageSteps& steps, const std::string& vm_name,
                            const std::optional<std::string>& old_file_path, Console& console, Operations& ops,
                            RunObserver& observer) {
    const std::string vm = visible_controls(vm_name);

    // The host's neighbour table still holds the guest's addresses from before the shutdown; the
    // liveness look must not take those for a sign of life.
    console.banner(steps.number(Step::start), "启动虚拟机 " + vm);
    if (auto forgotten = ops.forget_guest_neighbours(vm_name); !forgotten)
        console.plain("无法清除虚拟机 " + vm + " 在本机 ARP 表中的旧记录（" +
                      visible_controls(forgotten.error().message) + "），第 " +
                      std::to_string(steps.number(Step::liveness)) + " 步找到的 MAC 地址可能来自重装之前。");
    const auto started = ops.start_vm(vm_name);
    observer.start_ended(started.has_value());

    console.banner(steps.number(Step::liveness), "检查虚拟机 " + vm + " 的 IP 是否可用");
    look_for_guest(vm_name, steps.looks, console, ops);

    // The old image stays for the operator.
    console.banner(steps.number(Step::reminder),
                   "请手动删除虚拟机 " + vm + " 的原始磁盘文件 " + shown_or_none(old_file_path));
    if (!started)
        return fail("虚拟机 " + vm + " 未能启动：" + visible_controls(started.error().message) +
                    "。请查明原因后再启动它，或运行 vm-reimage --restore " + vm + " 回到原始磁盘文件，退出程序。");
    // The re-image is done: an input that ends here takes nothing back.
    if (!console.wait_for_enter("Upload complete. Press Enter to exit...")) console.plain("输入已结束，重装已完成。");
    return {};
}

}  // namespace vmr
