#pragma once

#include <iconv.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vmr {

// One iconv conversion descriptor (glibc), from one character encoding to another. Move-only:
// the descriptor is closed once, by its last owner.
class IconvConverter {
public:
    // Encodings by the names iconv knows them, as nl_langinfo(CODESET) gives them.
    static Result<IconvConverter> open(const std::string& to_code, const std::string& from_code);

    IconvConverter(IconvConverter&& other) noexcept;
    IconvConverter& operator=(IconvConverter&& other) noexcept;
    IconvConverter(const IconvConverter&) = delete;
    IconvConverter& operator=(const IconvConverter&) = delete;
    ~IconvConverter();

    // The whole text in the target encoding; nothing when some of it is not valid in the source
    // encoding, ends in the middle of a character, or has no counterpart in the target. The text
    // may be a password: every buffer that held part of it and is given up is wiped first.
    std::optional<std::string> convert(std::string_view text);

private:
    explicit IconvConverter(iconv_t descriptor) : descriptor_(descriptor) {}

    iconv_t descriptor_;
};

}  // namespace vmr
