#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "run/console.hpp"

namespace vmr::test {

// A console whose input is a fixed text and whose two streams are kept for assertions.
struct ConsoleCapture {
    explicit ConsoleCapture(std::string input = "") : in(std::move(input)) {}

    std::string stdout_text() const { return out.str(); }
    std::string stderr_text() const { return err.str(); }
    // Standard output cut into lines (without their line feeds).
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream stream(out.str());
        for (std::string line; std::getline(stream, line);) result.push_back(line);
        return result;
    }

    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    Console console{in, out, err, -1};
};

inline std::string green(const std::string& text) { return "\x1b[32m" + text + "\x1b[0m"; }
inline std::string red(const std::string& text) { return "\x1b[31m" + text + "\x1b[0m"; }

}  // namespace vmr::test
