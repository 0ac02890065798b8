#pragma once

#include <functional>
#include <string>

#include "host/process.hpp"

namespace vmr::test {

// Starts a server program for a test: `argv` with the environment `envp` alone, its standard input
// /dev/null, its output and errors appended to `output`, SIGPIPE at its default. `prepare` runs
// in the child just before the exec and may only make system calls (a namespace, a mount); when
// it returns false the child ends with 125.
ChildProcess start_server_process(char* const argv[], char* const envp[], const std::string& output,
                                  const std::function<bool()>& prepare = {});

}  // namespace vmr::test
