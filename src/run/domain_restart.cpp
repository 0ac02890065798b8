#include "run/domain_restart.hpp"

#include "run/shown_text.hpp"

namespace vmr {

int start_on_new_image(const std::string& vm_name, const std::optional<std::string>& old_file_path, Console& console,
                       Operations& ops) {
    const std::string vm = shown(vm_name);

    // Step 8: start the domain on its new image. The host's neighbour table still holds the
    // guest's addresses from before the shutdown; step 9 must not take those for a sign of life.
    console.banner(8, "启动虚拟机 " + vm);
    if (auto forgotten = ops.forget_guest_neighbours(vm_name); !forgotten)
        console.plain("无法清除虚拟机 " + vm + " 在本机 ARP 表中的旧记录（" + shown(forgotten.error().message) +
                      "），第 9 步找到的 MAC 地址可能来自重装之前。");
    const auto started = ops.start_vm(vm_name);

    // Step 9: is it on the network?
    console.banner(9, "检查虚拟机 " + vm + " 的 IP 是否可用");
    const auto mac_list = ops.get_vm_mac_addresses(vm_name);
    const auto online_mac = ops.repeated_check_until_one_online(mac_list, 5, 10);
    console.green("虚拟机 " + vm + " 的 MAC 地址为：" + shown_or_none(online_mac));

    // Step 10: the old image stays for the operator.
    console.banner(10, "请手动删除虚拟机 " + vm + " 的原始磁盘文件 " + shown_or_none(old_file_path));
    if (!started) {
        console.red("虚拟机 " + vm + " 未能启动：" + shown(started.error().message) +
                    "。请查明原因后再启动它，或运行 vm-reimage --restore " + vm + " 回到原始磁盘文件，退出程序。");
        return 1;
    }
    // The re-image is done: an input that ends here takes nothing back.
    if (!console.wait_for_enter("Upload complete. Press Enter to exit...")) console.plain("输入已结束，重装已完成。");
    return 0;
}

}  // namespace vmr
