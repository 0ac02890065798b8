#pragma once

#include <string>
#include <utility>

#include "base/line_output.hpp"
#include "base/result.hpp"

namespace vmr {

// For an operation whose refusal is told to the operator in the very words of its reason: shows
// the reason as a plain line and fails with it.
inline std::unexpected<Failure> fail_shown(LineOutput& console, std::string reason) {
    console.plain(reason);
    return fail(std::move(reason));
}

}  // namespace vmr
