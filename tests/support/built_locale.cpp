/*
 * Runs localedef and iconv to give tests a locale and GB18030 text.
 */
#include "support/built_locale.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/child.hpp"

namespace vmr::test {

BuiltLocale::BuiltLocale(const std::string& source, const std::string& charmap)
    : locpath_("LOCPATH", dir_.path().string()), name_(source + "." + charmap) {
    // The exit status is not looked at here; built() tells by the LC_CTYPE file whether there is a
    // locale to use.
    run_command({"localedef", "-i", source, "-f", charmap, dir_ / name_});
}

bool BuiltLocale::built() const { return std::filesystem::exists(dir_ / (name_ + "/LC_CTYPE")); }

std::string gb18030(const std::string& utf8) {
    const Finished converted = run_command({"iconv", "-f", "UTF-8", "-t", "GB18030"}, utf8);
    EXPECT_EQ(converted.status, 0) << converted.err;
    return converted.out;
}

}  // namespace vmr::test
