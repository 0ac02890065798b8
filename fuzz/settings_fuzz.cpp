// Any bytes as a settings file: an error message or settings, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "run/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vmr::parse_settings(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.toml");
    return 0;
}
