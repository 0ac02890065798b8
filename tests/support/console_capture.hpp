#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "run/console.hpp"

namespace vmr::test {

// A string stream that hands each complete line to `on_line` when the writer flushes: the console
// flushes every line it writes, so a test can act at the moment a line appears.
class LineHookStream : public std::ostream {
public:
    LineHookStream() : std::ostream(&buffer_) {}
    std::string str() const { return buffer_.str(); }
    void str(const std::string& text) {
        buffer_.str(text);
        buffer_.pubseekoff(0, std::ios_base::end, std::ios_base::out);
        handed_ = text.size();
    }

    std::function<void(const std::string&)> on_line;

private:
    struct Buffer final : std::stringbuf {
        explicit Buffer(LineHookStream& owner) : owner_(owner) {}
        int sync() override {
            owner_.hand_on();
            return 0;
        }
        LineHookStream& owner_;
    };
    void hand_on() {
        const std::string text = buffer_.str();
        for (size_t end; (end = text.find('\n', handed_)) != std::string::npos; handed_ = end + 1)
            if (on_line) on_line(text.substr(handed_, end - handed_));
    }

    Buffer buffer_{*this};
    size_t handed_ = 0;
};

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
    LineHookStream out;
    std::ostringstream err;
    Console console{in, out, err, -1};
};

inline std::string green(const std::string& text) { return "\x1b[32m" + text + "\x1b[0m"; }
inline std::string red(const std::string& text) { return "\x1b[31m" + text + "\x1b[0m"; }

}  // namespace vmr::test
