// The terminal's encoding as the locale names it.
#include <clocale>

#include <gtest/gtest.h>

#include "run/terminal_encoding.hpp"

namespace vmr {
namespace {

// The C locale, chosen or fallen back to, says nothing of the terminal: no conversion, as in a
// UTF-8 locale.
TEST(TerminalEncoding, NoneInTheCLocaleOrAUtf8One) {
    for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
        ASSERT_NE(std::setlocale(LC_ALL, name), nullptr) << name;
        EXPECT_FALSE(TerminalEncoding::of_locale()) << name;
    }
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace vmr
