#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"

namespace vmr::service {

// What the service was started with. Without options: serve, with the settings file the
// environment names, or the default one.
struct ServiceCommandLine {
    bool help = false;
    bool version = false;
    std::optional<std::string> config_path;  // -c, --config
};

// The failure is a one-line reason (an unknown option, a missing value, a stray argument).
Result<ServiceCommandLine> parse_service_command_line(int argc, char* const argv[]);

// The text --help prints.
std::string service_usage_text();

}  // namespace vmr::service
