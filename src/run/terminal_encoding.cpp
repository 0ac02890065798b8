#include "run/terminal_encoding.hpp"

#include <cstdio>

#include "base/locale_text.hpp"
#include "base/utf8.hpp"

namespace vmr {
namespace {

std::string escape(const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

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
    for (size_t pos = 0; pos < utf8.size();) {
        size_t length = 0;
        const char32_t c = decode_first(utf8.substr(pos), length);
        const std::string_view character = utf8.substr(pos, length);
        if (c == kReplacementCharacter && length == 1) {
            shown += escape("\\x%02x", static_cast<unsigned char>(utf8[pos]));
        } else if (auto converted = outgoing_.convert(character)) {
            shown += *converted;
        } else {
            shown += escape(c > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(c));
        }
        pos += length;
    }
    return shown;
}

std::optional<std::string> TerminalEncoding::from_terminal(std::string_view bytes) { return incoming_.convert(bytes); }

}  // namespace vmr
