#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"

namespace vmr::test {

// The failure's message, or nothing for a success: comparable and printable in assertions.
template <typename T>
std::optional<std::string> failure_of(const Result<T>& result) {
    if (result) return std::nullopt;
    return result.error().message;
}

}  // namespace vmr::test
