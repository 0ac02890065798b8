#include "host/domain_description.hpp"

#include <cstdlib>
#include <memory>

#include "host/libvirt_handles.hpp"

namespace vmr {

Result<std::string> read_domain_description(const std::string& vm_name, const std::string& hypervisor_uri) {
    const auto opened = open_domain(hypervisor_uri, vm_name);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->domain) return fail("无法找到虚拟机 " + vm_name);
    const std::unique_ptr<char, decltype(&std::free)> description(virDomainGetXMLDesc(opened->domain.get(), 0),
                                                                   &std::free);
    if (!description)
        return fail("无法读取虚拟机 " + vm_name + " 的描述：" + last_libvirt_error("virDomainGetXMLDesc() failed"));
    return std::string(description.get());
}

}  // namespace vmr
