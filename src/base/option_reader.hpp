#pragma once

#include <getopt.h>

#include <functional>
#include <optional>
#include <string>

namespace vmr {

// What is wrong with a command line, for the caller to word in its own language.
struct OptionProblem {
    enum class Kind {
        unknown,         // `word` is the option as given ("--frobnicate", "-x")
        missing_value,   // `word` is the option that needs one
        takes_no_value,  // `word` is the long option, "--help", given as "--help=x"
        stray_argument,  // `word` is the first argument that is no option
    };
    Kind kind;
    std::string word;
};

// Reads the options of argv with getopt_long, in order, handing each to `take` with its value (null
// for none); no argument may follow them. `short_options` as getopt takes them, without a leading
// '+' or ':'. A long option counts only under its whole name, not an abbreviation. getopt's own
// messages stay off standard error. Nothing but the first problem is said.
std::optional<OptionProblem> read_options(int argc, char* const argv[], const char* short_options,
                                          const option* long_options,
                                          const std::function<void(int option, const char* value)>& take);

}  // namespace vmr
