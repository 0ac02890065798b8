#include "service/service_command_line.hpp"

#include <getopt.h>

#include <string_view>

#include "base/visible_text.hpp"
#include "service/service_settings.hpp"

namespace vmr::service {
namespace {

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"config", required_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

Result<ServiceCommandLine> parse_service_command_line(int argc, char* const argv[]) {
    ServiceCommandLine line;
    // getopt keeps its place in globals: start afresh, and keep its own messages off standard
    // error, since the caller words the failure. "+": stop at the first argument that is no
    // option; ":": a missing value comes back as ':'.
    optind = 0;
    opterr = 0;
    for (;;) {
        // The word getopt is about to read: an error is about it, whether or not getopt has moved
        // past it by then.
        const int at = optind > 0 ? optind : 1;
        const std::string word = visible_controls(at < argc ? argv[at] : "");
        const int option = ::getopt_long(argc, argv, "+:hVc:", kOptions, nullptr);
        if (option == -1) break;
        switch (option) {
            case 'h': line.help = true; break;
            case 'V': line.version = true; break;
            case 'c': line.config_path = optarg; break;
            case ':': return fail("option " + word + " needs a value");
            default: {
                const std::string_view given(word);
                if (given.starts_with("--")) {
                    // getopt reports "--help=x" by the letter the option stands for.
                    const std::string_view name = given.substr(2, given.find('=') - 2);
                    for (const struct option& known : kOptions)
                        if (known.name && known.has_arg == no_argument && given.find('=') != std::string_view::npos &&
                            name == known.name)
                            return fail("option --" + std::string(name) + " takes no value");
                    return fail("unknown option " + word);
                }
                // A byte of a character beyond ASCII is no option letter: the word says what was given.
                const bool letter = optopt > 0 && optopt < 128;
                return fail("unknown option " + (letter ? std::string("-") + static_cast<char>(optopt) : word));
            }
        }
    }
    if (optind < argc) return fail("stray argument " + visible_controls(argv[optind]));
    return line;
}

std::string service_usage_text() {
    return std::string("Usage: vm-reimage-service [-c FILE]\n"
                       "\n"
                       "Serves template checksums and download links to vm-reimage over HTTPS.\n"
                       "\n"
                       "  -c, --config FILE  read the settings from FILE (default: the file named by\n"
                       "                     ") +
           kServiceConfigEnv + ", or " + kDefaultServiceConfigPath + ")\n"
           "  -h, --help         show this help and exit\n"
           "  -V, --version      show the version and exit\n";
}

}  // namespace vmr::service
