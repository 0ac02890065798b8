#pragma once

#include <string_view>

namespace vmr {

// Where an operation reports as it goes: uncoloured lines for the operator on standard output,
// and error lines on standard error. The run's console implements it; the lower layers know
// nothing else of the terminal, and tests hand in a capture.
class LineOutput {
public:
    virtual ~LineOutput() = default;
    virtual void plain(std::string_view text) = 0;
    virtual void error(std::string_view text) = 0;
};

}  // namespace vmr
