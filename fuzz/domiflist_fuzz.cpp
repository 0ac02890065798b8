// Any bytes as virsh's interface table: a list of fields, never a crash. Every field taken is a
// piece of the table itself, so searching the table for the list finds one of them, and its first
// element where no field marks a permanent entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "host/liveness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    const auto macs = vmr::parse_domiflist(table);
    for (const auto& mac : macs) {
        if (mac.empty() || mac.find_first_of(" \t\n\v\f\r") != std::string::npos) std::abort();
    }
    const auto found = vmr::find_first_listed(macs, table);
    if (found && std::find(macs.begin(), macs.end(), *found) == macs.end()) std::abort();
    // An occurrence counts unless the field after it holds an M (a permanent ARP entry's flags):
    // in a table without one, the list's first element is what the search finds.
    if (table.find('M') == std::string_view::npos && found != (macs.empty() ? std::nullopt : std::optional(macs.front())))
        std::abort();
    return 0;
}
