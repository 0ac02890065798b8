#include <cstdlib>
#include <iostream>

#include "run/real_operations.hpp"

// Not built yet: replaced by the FTPS session's own wiring.
namespace vmr {
std::optional<std::string> RealOperations::connect_probe(const std::string&, const std::string&) { std::cerr << "login probe: not built yet\n"; std::abort(); }
std::optional<std::string> RealOperations::quit_probe() { std::abort(); }
}  // namespace vmr
