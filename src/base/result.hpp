#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vmr {

// Why an operation did not do what it was asked: a text for a person, complete in itself.
struct Failure {
    std::string message;
};

// The one way an operation reports an ordinary failure. Exceptions stay inside a component and
// are turned into a Result where it hands its outcome to the layer above.
template <typename T = void>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string message) { return std::unexpected(Failure{std::move(message)}); }

}  // namespace vmr
