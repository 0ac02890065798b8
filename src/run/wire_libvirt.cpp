/*
 * Forwards the steps on the virtual machine and its disk file to the host functions, filling in
 * the hypervisor URI, console and clock from the object where they are taken.
 */
#include "host/disk_locator.hpp"
#include "host/power.hpp"
#include "host/set_aside.hpp"
#include "run/real_operations.hpp"

namespace vmr {

bool RealOperations::check_vm_status_and_shutdown(const std::string& vm_name) {
    return vmr::check_vm_status_and_shutdown(vm_name, settings_.hypervisor_uri, console_, clock_);
}

std::optional<std::string> RealOperations::get_vda_disk_path(const std::string& vm_name) {
    return vmr::get_vda_disk_path(vm_name, settings_.hypervisor_uri, console_);
}

SetAside RealOperations::rename_file_with_old_suffix(const std::string& file_path) {
    // Takes a file path rather than a domain name, so no hypervisor URI goes along.
    return vmr::rename_file_with_old_suffix(file_path, console_);
}

void RealOperations::start_vm(const std::string& vm_name) {
    vmr::start_vm(vm_name, settings_.hypervisor_uri, console_);
}

}  // namespace vmr
