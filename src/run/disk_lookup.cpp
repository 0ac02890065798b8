/*
 * Finds the file behind a domain's vda disk and reports it, either alone or under a step banner.
 */
#include "run/disk_lookup.hpp"

#include <optional>

namespace vmr {

Result<VdaDisk> find_vda_disk(const std::string& vm_name, Console& console, Operations& ops) {
    const std::string vm = visible_controls(vm_name);
    auto raw_disk_vda = ops.get_vda_disk_path(vm_name);
    // An optional lets a failed lookup still print its green line before the failure is returned,
    // in place of the lookup's own error.
    const std::optional<std::string> path = raw_disk_vda ? std::optional(raw_disk_vda->path) : std::nullopt;
    console.green("虚拟机 " + vm + " 的原始磁盘路径为：" + shown_or_none(path));
    if (!raw_disk_vda) return fail("未找到虚拟机 " + vm + " 的 vda 磁盘文件，退出程序。");
    return raw_disk_vda;
}

Result<VdaDisk> disk_lookup_step(int step, const std::string& vm_name, Console& console, Operations& ops) {
    console.banner(step, "获取虚拟机 " + visible_controls(vm_name) + " 的原始磁盘路径");
    return find_vda_disk(vm_name, console, ops);
}

}  // namespace vmr
