/*
 * Fetches a domain's XML from libvirt as a string the caller owns. Both public functions share one
 * helper and differ only in the flags they pass; each call opens a connection and closes it on
 * return.
 */
#include "host/domain_description.hpp"

#include <cstdlib>
#include <memory>

#include "host/libvirt_handles.hpp"

namespace vmr {

namespace {

Result<std::string> read_description(const std::string& vm_name, const std::string& hypervisor_uri,
                                     unsigned int flags) {
    const auto opened = open_domain(hypervisor_uri, vm_name);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->domain) return fail("无法找到虚拟机 " + vm_name);
    // libvirt hands over a malloc'd string, so it is released with free on every path, even if the
    // copy below throws.
    const std::unique_ptr<char, decltype(&std::free)> description(virDomainGetXMLDesc(opened->domain.get(), flags),
                                                                   &std::free);
    // The error is read while the handles are still open, since closing them could overwrite it.
    if (!description)
        return fail("无法读取虚拟机 " + vm_name + " 的描述：" + last_libvirt_error("virDomainGetXMLDesc() failed"));
    return std::string(description.get());
}

}  // namespace

Result<std::string> read_domain_description(const std::string& vm_name, const std::string& hypervisor_uri) {
    return read_description(vm_name, hypervisor_uri, 0);
}

Result<std::string> read_next_boot_description(const std::string& vm_name, const std::string& hypervisor_uri) {
    return read_description(vm_name, hypervisor_uri, VIR_DOMAIN_XML_INACTIVE);
}

}  // namespace vmr
