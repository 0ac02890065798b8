#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/visible_text.hpp"
#include "run/console.hpp"

namespace vmr {

// Text that came from outside the program (answers, the domain's description, a peer) goes to a
// root terminal: its control and bidirectional characters are shown, not obeyed.
inline std::string shown(std::string_view text) { return visible_controls(text); }

inline std::string shown_or_none(const std::optional<std::string>& text) {
    return text ? shown(*text) : std::string(kNone);
}

}  // namespace vmr
