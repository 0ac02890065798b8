#pragma once

#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vmr::test {

// A locale built with localedef into a directory of the test's own and found through LOCPATH,
// by this process and the programs it starts, for as long as the object lives: the host's
// locales stay as they are.
class BuiltLocale {
public:
    // From the locale source and the charmap of that name, e.g. "zh_CN" and "GB18030"; it is
    // named "zh_CN.GB18030".
    BuiltLocale(const std::string& source, const std::string& charmap);

    const std::string& name() const { return name_; }
    // Whether localedef made it.
    bool built() const;

private:
    TempDir dir_;
    ScopedEnv locpath_;
    std::string name_;
};

// The text in GB18030, as the iconv program (not the project's code) writes it.
std::string gb18030(const std::string& utf8);

}  // namespace vmr::test
