#include "run/terminal_encoding.hpp"

#include "base/locale_text.hpp"
#include "base/utf8.hpp"
#include "base/visible_text.hpp"

namespace vmr {

std::optional<TerminalEncoding> TerminalEncoding::of_locale() {
    const auto codeset = non_utf8_locale_codeset();
    if (!codeset) return std::nullopt;
    auto encoding = named(*codeset);
    // glibc converts every codeset that it has locales for; without a conversion, the terminal
    // gets UTF-8 as it did before.
    if (!encoding) return std::nullopt;
    return *std::move(encoding);
}

Result<TerminalEncoding> TerminalEncoding::named(const std::string& codeset) {
    auto outgoing = IconvConverter::open(codeset, "UTF-8");
    if (!outgoing) return std::unexpected(outgoing.error());
    auto incoming = IconvConverter::open("UTF-8", codeset);
    if (!incoming) return std::unexpected(incoming.error());
    return TerminalEncoding(*std::move(outgoing), *std::move(incoming));
}

std::string TerminalEncoding::to_terminal(std::string_view utf8) {
    if (auto whole = outgoing_.convert(utf8)) return *std::move(whole);
    // Character by character, to find those that do not convert.
    std::string shown;
    for_each_character(utf8, [&](const Utf8Character& ch) {
        if (!ch.valid) {
            shown += escaped_byte(static_cast<unsigned char>(ch.bytes[0]));
        } else if (auto converted = outgoing_.convert(ch.bytes)) {
            shown += *converted;
        } else {
            shown += escaped_code_point(ch.code_point);
        }
    });
    return shown;
}

std::optional<std::string> TerminalEncoding::from_terminal(std::string_view bytes) { return incoming_.convert(bytes); }

}  // namespace vmr
