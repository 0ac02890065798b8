#include "base/locale_text.hpp"

#include <langinfo.h>

#include <cctype>

#include "base/iconv_converter.hpp"

namespace vmr {
namespace {

// The codeset name without case, hyphens or underscores: "UTF-8", "utf8" and "UTF_8" are one.
std::string canonical(std::string_view codeset) {
    std::string name;
    for (const char c : codeset) {
        if (c != '-' && c != '_') name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

}  // namespace

std::optional<std::string> non_utf8_locale_codeset() {
    const std::string codeset = ::nl_langinfo(CODESET);
    // glibc names the C locale's codeset after the ASCII standard.
    if (canonical(codeset) == "UTF8" || codeset == "ANSI_X3.4-1968") return std::nullopt;
    return codeset;
}

std::string from_locale_encoding(std::string_view text) {
    const auto codeset = non_utf8_locale_codeset();
    if (!codeset) return std::string(text);
    // A converter of its own for each message: messages are few, and any thread may report one.
    auto converter = IconvConverter::open("UTF-8", *codeset);
    if (!converter) return std::string(text);
    auto converted = converter->convert(text);
    return converted ? *std::move(converted) : std::string(text);
}

}  // namespace vmr
