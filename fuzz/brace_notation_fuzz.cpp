// Any JSON reply into the console notation: never a crash, and always valid UTF-8 out when
// the text in was valid (the console must not print broken characters).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transfer/service_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto value = vmr::Json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    const std::string shown = vmr::brace_notation(value);
    // Dumping with strict UTF-8 checking throws on a broken sequence.
    (void)nlohmann::json(shown).dump();
    return 0;
}
