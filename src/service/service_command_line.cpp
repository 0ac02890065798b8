/*
 * Turns the program's arguments into a ServiceCommandLine, or into a one-line reason when
 * read_options reports a problem, and builds the help text.
 */
#include "service/service_command_line.hpp"

#include "base/option_reader.hpp"
#include "base/visible_text.hpp"
#include "service/service_settings.hpp"

namespace vmr::service {
namespace {

// The letters in the last column must agree with the short option string and with the tests in the
// callback below, and the all-zero entry ends the table.
constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"config", required_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

Result<ServiceCommandLine> parse_service_command_line(int argc, char* const argv[]) {
    ServiceCommandLine line;
    const auto problem = read_options(argc, argv, "hVc:", kOptions, [&line](int option, const char* value) {
        if (option == 'h') line.help = true;
        if (option == 'V') line.version = true;
        if (option == 'c') line.config_path = value;
    });
    if (!problem) return line;
    // The word comes from the command line and ends up in a one-line reason, so it is passed
    // through visible_controls once, before any message is built from it.
    const std::string word = visible_controls(problem->word);
    switch (problem->kind) {
        case OptionProblem::Kind::missing_value: return fail("option " + word + " needs a value");
        case OptionProblem::Kind::takes_no_value: return fail("option " + word + " takes no value");
        case OptionProblem::Kind::stray_argument: return fail("stray argument " + word);
        case OptionProblem::Kind::unknown: break;
    }
    return fail("unknown option " + word);
}

std::string service_usage_text() {
    // Starting from a std::string makes each + a concatenation, which two string literals would
    // not allow.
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
