// Any bytes as virsh's interface table: a list of fields, never a crash. Every field taken is a
// piece of the table itself, so searching the table for the list must find its first element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/liveness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    const auto macs = vmr::parse_domiflist(table);
    for (const auto& mac : macs) {
        if (mac.empty() || mac.find_first_of(" \t\n\v\f\r") != std::string::npos) std::abort();
    }
    const auto found = vmr::find_first_listed(macs, table);
    if (macs.empty() ? found.has_value() : found != macs.front()) std::abort();
    return 0;
}
