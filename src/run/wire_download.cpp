#include <cstdlib>
#include <iostream>

#include "run/real_operations.hpp"

// Not built yet: replaced by the download's own wiring.
namespace vmr {
void RealOperations::download_file_from_ftp(const std::string&, const std::string&, const std::string&, const std::string&) { std::abort(); }
std::optional<std::string> RealOperations::calculate_md5(const std::string&) { std::abort(); }
std::optional<std::string> RealOperations::finish_download(const std::string&) { std::abort(); }
}  // namespace vmr
