#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vmr {

// The codeset of the locale in effect (setlocale has run), by the name iconv knows it, when text
// in it must be converted to be UTF-8: nothing when it is UTF-8, and nothing for the C locale's
// ASCII, which UTF-8 holds as it is.
std::optional<std::string> non_utf8_locale_codeset();

// A message the system wrote in the locale's encoding (the C library's error texts, libvirt's
// messages, a local program's standard error: all translated through gettext into the codeset of
// LC_CTYPE), as the UTF-8 that the program holds its texts in. Converted once, where it enters
// the program, so that the conversion of a line to the terminal's encoding does not take it for
// UTF-8. Unchanged where no conversion is needed, and where it is not valid in the locale's
// encoding either: its bytes are then shown escaped like any other bytes that are no text.
std::string from_locale_encoding(std::string_view text);

}  // namespace vmr
