/*
 * Shuts the domain down as a numbered step and fails unless the shutdown is confirmed.
 */
#include "run/domain_shutdown.hpp"

namespace vmr {

Result<> shutdown_step(int step, std::chrono::milliseconds poll_interval, const std::string& vm_name, Console& console,
                       Operations& ops) {
    // For messages; the operation gets vm_name unescaped.
    const std::string vm = visible_controls(vm_name);
    console.banner(step, "关闭虚拟机 " + vm);
    if (!ops.check_vm_status_and_shutdown(vm_name, poll_interval)) return fail("无法确认虚拟机 " + vm + " 已关闭，退出程序。");
    return {};
}

}  // namespace vmr
