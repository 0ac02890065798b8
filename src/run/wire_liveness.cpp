#include <cstdlib>

#include "run/real_operations.hpp"

// Not built yet: replaced by the liveness check's own wiring.
namespace vmr {
std::vector<std::string> RealOperations::get_vm_mac_addresses(const std::string&) { std::abort(); }
std::optional<std::string> RealOperations::repeated_check_until_one_online(const std::vector<std::string>&, int, int) { std::abort(); }
}  // namespace vmr
