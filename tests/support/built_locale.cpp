#include "support/built_locale.hpp"

#include <filesystem>

#include "support/child.hpp"

namespace vmr::test {

BuiltLocale::BuiltLocale(const std::string& source, const std::string& charmap)
    : locpath_("LOCPATH", dir_.path().string()), name_(source + "." + charmap) {
    run_command({"localedef", "-i", source, "-f", charmap, dir_ / name_});
}

bool BuiltLocale::built() const { return std::filesystem::exists(dir_ / (name_ + "/LC_CTYPE")); }

}  // namespace vmr::test
