#include "host/power.hpp"

#include <optional>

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

bool check_vm_status_and_shutdown(const std::string& vm_name, const std::string& hypervisor_uri, LineOutput& console,
                                  Clock& clock) {
    const auto connection = open_connection(hypervisor_uri);
    if (!connection) {
        // Nothing is known about the domain; a later connection could find it running.
        console.plain("无法连接到libvirt守护进程");
        return false;
    }
    const auto domain = lookup_domain(connection, vm_name);
    if (!domain) {
        console.plain("虚拟机 " + vm_name + " 未找到");
        // A domain that does not exist runs nothing; any other lookup failure proves nothing.
        return last_error_is_missing_domain();
    }

    const auto state = read_state(domain);
    if (!state) {
        console.plain(last_libvirt_error("virDomainGetInfo() failed"));
        return false;
    }

    if (*state != VIR_DOMAIN_RUNNING) {
        const auto current = read_state(domain);
        if (!current) {
            console.plain(last_libvirt_error("virDomainGetInfo() failed"));
            return false;
        }
        console.plain("虚拟机 " + vm_name + " 当前状态为: " + std::to_string(*current));
        // Only a shut-off domain has no QEMU holding its image open: a paused, blocked, crashed
        // (kept for inspection) or suspended one would have its image replaced under it.
        return *current == VIR_DOMAIN_SHUTOFF;
    }

    console.plain("虚拟机 " + vm_name + " 正在运行，尝试正常关机...");
    if (virDomainShutdown(domain.get()) < 0) {
        console.plain(last_libvirt_error("virDomainShutdown() failed"));
        return false;
    }
    const double requested_at = clock.now();
    while (clock.now() - requested_at < kGracePeriodSeconds) {
        clock.sleep(1);
        const auto now_state = read_state(domain);
        if (!now_state) {
            console.plain(last_libvirt_error("virDomainGetInfo() failed"));
            return false;
        }
        // "Shutting down" still has QEMU and the image open; only shut off is stopped.
        if (*now_state == VIR_DOMAIN_SHUTOFF) {
            console.plain("虚拟机 " + vm_name + " 已成功关闭");
            return true;
        }
    }

    console.plain("虚拟机 " + vm_name + " 在一分钟内未关闭，强制关机...");
    if (virDomainDestroy(domain.get()) < 0) {
        console.plain(last_libvirt_error("virDomainDestroy() failed"));
        return false;
    }
    console.plain("虚拟机 " + vm_name + " 已被强制关闭");
    return true;
}

Result<int> get_domain_state(const std::string& vm_name, const std::string& hypervisor_uri) {
    static_assert(kDomainRunning == VIR_DOMAIN_RUNNING && kDomainShutOff == VIR_DOMAIN_SHUTOFF);
    const auto connection = open_connection(hypervisor_uri);
    if (!connection) return fail("无法连接到libvirt守护进程");
    const auto domain = lookup_domain(connection, vm_name);
    if (!domain) return fail("虚拟机 " + vm_name + " 未找到");
    const auto state = read_state(domain);
    if (!state) return fail(last_libvirt_error("virDomainGetInfo() failed"));
    return *state;
}

void start_vm(const std::string& vm_name, const std::string& hypervisor_uri, LineOutput& console) {
    const auto connection = open_connection(hypervisor_uri);
    if (!connection) {
        console.plain("无法连接到libvirt守护进程");
        return;
    }
    const auto domain = lookup_domain(connection, vm_name);
    if (!domain) {
        console.plain("虚拟机 " + vm_name + " 未找到");
        return;
    }
    const auto state = read_state(domain);
    if (!state) {
        console.plain(last_libvirt_error("virDomainGetInfo() failed"));
        return;
    }
    if (*state == VIR_DOMAIN_RUNNING) {
        console.plain("虚拟机 " + vm_name + " 正在运行");
        return;
    }
    if (virDomainCreate(domain.get()) < 0) {
        console.plain("启动虚拟机 " + vm_name + " 时出错: " + last_libvirt_error("virDomainCreate() failed"));
        return;
    }
    console.plain("虚拟机 " + vm_name + " 已成功启动");
}

}  // namespace vmr
