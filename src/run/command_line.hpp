#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "run/answers.hpp"

namespace vmr {

// What the operator asked for on the command line. Without options: the interactive re-image.
struct CommandLine {
    bool help = false;
    bool version = false;
    std::optional<std::string> config_path;     // -c, --config
    std::optional<std::string> restore_domain;  // --restore
    bool download_first = false;                // --download-first, over the settings file
    // --domain, --template, --ftp-user, --ftp-password-file: the answers not to be asked.
    GivenAnswers answers;
    bool check = false;                         // --check: everything before the shutdown, then stop
    std::optional<std::string> record_path;     // --record
    std::optional<std::uint64_t> limit_rate;    // --limit-rate, bytes a second, over the settings file
};

// The failure is a one-line reason (an unknown option, a missing value, a stray argument).
Result<CommandLine> parse_command_line(int argc, char* const argv[]);

// The text --help prints.
std::string usage_text(std::string_view program);

}  // namespace vmr
