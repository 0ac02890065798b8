#include "host/power.hpp"

#include <optional>

#include "base/shown_failure.hpp"
#include "host/libvirt_handles.hpp"

namespace vmr {
namespace {

constexpr double kGracePeriodSeconds = 60;

std::optional<int> read_state(const LibvirtDomain& domain) {
    virDomainInfo info{};
    if (virDomainGetInfo(domain.get(), &info) < 0) return std::nullopt;
    return info.state;
}

}  // namespace

Result<> check_vm_status_and_shutdown(const std::string& vm_name, const std::string& hypervisor_uri,
                                      std::chrono::milliseconds poll_interval, LineOutput& console, Clock& clock) {
    const auto opened = open_domain(hypervisor_uri, vm_name);
    // Nothing is known about the domain; a later connection could find it running.
    if (!opened) return fail_shown(console, opened.error().message);
    const LibvirtDomain& domain = opened->domain;
    if (!domain) {
        console.plain("虚拟机 " + vm_name + " 未找到");
        // A domain that does not exist runs nothing; any other lookup failure proves nothing.
        if (opened->missing) return {};
        return fail(opened->lookup_error);
    }

    const auto state = read_state(domain);
    if (!state) return fail_shown(console, last_libvirt_error("virDomainGetInfo() failed"));

    if (*state != VIR_DOMAIN_RUNNING) {
        const auto current = read_state(domain);
        if (!current) return fail_shown(console, last_libvirt_error("virDomainGetInfo() failed"));
        const std::string line = "虚拟机 " + vm_name + " 当前状态为: " + std::to_string(*current);
        console.plain(line);
        // Only a shut-off domain has no QEMU holding its image open: a paused, blocked, crashed
        // (kept for inspection) or suspended one would have its image replaced under it.
        if (*current == VIR_DOMAIN_SHUTOFF) return {};
        return fail(line);
    }

    console.plain("虚拟机 " + vm_name + " 正在运行，尝试正常关机...");
    if (virDomainShutdown(domain.get()) < 0) return fail_shown(console, last_libvirt_error("virDomainShutdown() failed"));
    const double requested_at = clock.now();
    while (clock.now() - requested_at < kGracePeriodSeconds) {
        clock.sleep_for(poll_interval);
        const auto now_state = read_state(domain);
        if (!now_state) return fail_shown(console, last_libvirt_error("virDomainGetInfo() failed"));
        // "Shutting down" still has QEMU and the image open; only shut off is stopped.
        if (*now_state == VIR_DOMAIN_SHUTOFF) {
            console.plain("虚拟机 " + vm_name + " 已成功关闭");
            return {};
        }
    }

    console.plain("虚拟机 " + vm_name + " 在一分钟内未关闭，强制关机...");
    if (virDomainDestroy(domain.get()) < 0) return fail_shown(console, last_libvirt_error("virDomainDestroy() failed"));
    console.plain("虚拟机 " + vm_name + " 已被强制关闭");
    return {};
}

Result<int> get_domain_state(const std::string& vm_name, const std::string& hypervisor_uri) {
    static_assert(kDomainRunning == VIR_DOMAIN_RUNNING && kDomainShutOff == VIR_DOMAIN_SHUTOFF);
    const auto opened = open_domain(hypervisor_uri, vm_name);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->domain) return fail("虚拟机 " + vm_name + " 未找到");
    const auto state = read_state(opened->domain);
    if (!state) return fail(last_libvirt_error("virDomainGetInfo() failed"));
    return *state;
}

Result<bool> is_domain_persistent(const std::string& vm_name, const std::string& hypervisor_uri) {
    const auto opened = open_domain(hypervisor_uri, vm_name);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->domain) return fail("虚拟机 " + vm_name + " 未找到");
    const int persistent = virDomainIsPersistent(opened->domain.get());
    if (persistent < 0) return fail(last_libvirt_error("virDomainIsPersistent() failed"));
    return persistent == 1;
}

Result<> start_vm(const std::string& vm_name, const std::string& hypervisor_uri, LineOutput& console) {
    const auto opened = open_domain(hypervisor_uri, vm_name);
    if (!opened) return fail_shown(console, opened.error().message);
    const LibvirtDomain& domain = opened->domain;
    if (!domain) return fail_shown(console, "虚拟机 " + vm_name + " 未找到");
    const auto state = read_state(domain);
    if (!state) return fail_shown(console, last_libvirt_error("virDomainGetInfo() failed"));
    if (*state == VIR_DOMAIN_RUNNING) {
        console.plain("虚拟机 " + vm_name + " 正在运行");
        return {};
    }
    if (virDomainCreate(domain.get()) < 0) {
        const std::string reason = last_libvirt_error("virDomainCreate() failed");
        console.plain("启动虚拟机 " + vm_name + " 时出错: " + reason);
        return fail(reason);
    }
    // A guest can end as soon as it begins (its emulator dies, it powers itself off). Read on this
    // connection: a new one may see another hypervisor state, and on libvirt's test driver always
    // sees the domain as its node file describes it.
    const auto started = read_state(domain);
    if (!started) return fail_shown(console, last_libvirt_error("virDomainGetInfo() failed"));
    if (*started != VIR_DOMAIN_RUNNING)
        return fail_shown(console, "虚拟机 " + vm_name + " 启动后的状态为: " + std::to_string(*started));
    console.plain("虚拟机 " + vm_name + " 已成功启动");
    return {};
}

}  // namespace vmr
