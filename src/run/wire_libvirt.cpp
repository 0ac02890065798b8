#include <cstdlib>

#include "run/real_operations.hpp"

// Not built yet: replaced by the libvirt operations' own wiring.
namespace vmr {
bool RealOperations::check_vm_status_and_shutdown(const std::string&) { std::abort(); }
std::optional<std::string> RealOperations::get_vda_disk_path(const std::string&) { std::abort(); }
SetAside RealOperations::rename_file_with_old_suffix(const std::string&) { std::abort(); }
void RealOperations::start_vm(const std::string&) { std::abort(); }
}  // namespace vmr
