#include "base/option_reader.hpp"

#include <string_view>

namespace vmr {

std::optional<OptionProblem> read_options(int argc, char* const argv[], const char* short_options,
                                          const option* long_options,
                                          const std::function<void(int option, const char* value)>& take) {
    // getopt keeps its place in globals: start afresh. "+": stop at the first argument that is
    // no option instead of reordering argv; ":": a missing value comes back as ':' rather than as
    // an unknown option.
    optind = 0;
    opterr = 0;
    const std::string options = std::string("+:") + short_options;
    for (;;) {
        // The word getopt is about to read from: a problem is about it, whether or not getopt has
        // moved past it by then.
        const int at = optind > 0 ? optind : 1;
        const std::string word = at < argc ? argv[at] : "";
        int long_index = -1;
        const int found = ::getopt_long(argc, argv, options.c_str(), long_options, &long_index);
        if (found == -1) break;
        if (found == ':') return OptionProblem{OptionProblem::Kind::missing_value, word};
        // getopt takes any unambiguous abbreviation; only whole names are options here, so that
        // "--ftp-password x" can never take a password for the file name it is not.
        if (found != '?' && long_index >= 0 && std::string_view(word).starts_with("--")) {
            const std::string_view given = std::string_view(word).substr(2, word.find('=') - 2);
            if (given != long_options[long_index].name)
                return OptionProblem{OptionProblem::Kind::unknown, "--" + std::string(given)};
        }
        if (found != '?') {
            take(found, optarg);
            continue;
        }
        const std::string_view given(word);
        if (given.starts_with("--")) {
            // getopt reports "--help=x" by the short option it stands for.
            const auto equals = given.find('=');
            if (equals != std::string_view::npos) {
                const std::string_view name = given.substr(2, equals - 2);
                for (const option* known = long_options; known->name; ++known)
                    if (known->has_arg == no_argument && name == known->name)
                        return OptionProblem{OptionProblem::Kind::takes_no_value, "--" + std::string(name)};
            }
            return OptionProblem{OptionProblem::Kind::unknown, word};
        }
        // A byte of a character beyond ASCII is no option letter: the word says what was typed.
        const bool ascii = optopt > 0 && optopt < 128;
        return OptionProblem{OptionProblem::Kind::unknown, ascii ? std::string("-") + static_cast<char>(optopt) : word};
    }
    if (optind < argc) return OptionProblem{OptionProblem::Kind::stray_argument, argv[optind]};
    return std::nullopt;
}

}  // namespace vmr
