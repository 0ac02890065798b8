// Any bytes as a domain description: a path, no disk or a parser's reason, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/disk_locator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vmr::find_vda_file(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
