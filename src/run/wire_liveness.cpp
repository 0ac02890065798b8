/*
 * Passes the liveness checks on to the host functions with the object's console and, for the
 * repeated check, its clock.
 */
#include "host/liveness.hpp"
#include "run/real_operations.hpp"

namespace vmr {

std::vector<std::string> RealOperations::get_vm_mac_addresses(const std::string& vm_name) {
    return vmr::get_vm_mac_addresses(vm_name, console_);
}

std::optional<std::string> RealOperations::repeated_check_until_one_online(const std::vector<std::string>& mac_list,
                                                                           int attempts, int interval) {
    // Attempts and interval go on unchecked and in the same order.
    return vmr::repeated_check_until_one_online(mac_list, attempts, interval, console_, clock_);
}

}  // namespace vmr
