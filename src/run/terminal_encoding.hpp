#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/iconv_converter.hpp"
#include "base/result.hpp"

namespace vmr {

// The terminal's character encoding where it is not the UTF-8 that the program's texts are
// held in: lines go out converted to it, answers come in converted from it.
class TerminalEncoding {
public:
    // For the locale in effect (setlocale(LC_ALL, "") has run): nothing when its codeset is UTF-8,
    // and nothing in the C locale either, which a process is left in when no locale was chosen
    // or the chosen one is not installed: it says nothing of the terminal, and UTF-8 is what the
    // tool has always written there.
    static std::optional<TerminalEncoding> of_locale();
    // For a codeset by the name iconv knows it.
    static Result<TerminalEncoding> named(const std::string& codeset);

    // Every character that the terminal's encoding cannot show is written as \uXXXX (\UXXXXXXXX
    // beyond the first plane), and a byte that is no UTF-8 as \xXX, so nothing is dropped.
    std::string to_terminal(std::string_view utf8);
    // Nothing when the bytes are not valid text in the terminal's encoding.
    std::optional<std::string> from_terminal(std::string_view bytes);

private:
    TerminalEncoding(IconvConverter outgoing, IconvConverter incoming)
        : outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {}

    IconvConverter outgoing_;
    IconvConverter incoming_;
};

}  // namespace vmr
