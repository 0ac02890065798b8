#include <cstdlib>

#include "run/real_operations.hpp"

// Not built yet: replaced by the service client's own wiring.
namespace vmr {
std::optional<Json> RealOperations::caculate_template_md5(const std::string&) { std::abort(); }
std::optional<Json> RealOperations::get_template_md5(const std::string&) { std::abort(); }
std::optional<Json> RealOperations::create_symlink(const std::string&) { std::abort(); }
}  // namespace vmr
