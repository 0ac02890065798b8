// Any bytes from outside through both visible forms: what comes out is valid UTF-8 in which no
// character acts on a terminal, and showing it again changes nothing, so nothing a peer sends can
// move the cursor, set the title or reorder a line, however it is cut or encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "base/visible_text.hpp"

namespace {

void check_shown(std::string_view shown) {
    bool safe = true;
    vmr::for_each_character(shown, [&](const vmr::Utf8Character& ch) {
        if (!ch.valid || vmr::acts_on_terminal(ch.code_point)) safe = false;
    });
    if (!safe) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = vmr::visible_controls(text);
    check_shown(shown);
    if (vmr::visible_controls(shown) != shown) std::abort();
    const std::string logged = vmr::visible_log_text(text, size);
    check_shown(logged);
    return 0;
}
