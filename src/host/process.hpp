#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vmr {

// How a local program ended, and what it wrote.
struct ProgramRun {
    // Set when the program could not be run at all (not found, not executable, no pipes) or its
    // output could not be read; the text names the program and the reason, e.g.
    // "virsh: No such file or directory". The fields below are then not to be relied on.
    std::optional<std::string> failure;
    std::optional<int> exit_status;  // set when it ended by itself
    std::optional<int> signal;       // set when a signal ended it
    std::string out;                 // standard output, byte for byte
    std::string err;                 // standard error, byte for byte, when it was captured

    bool succeeded() const { return !failure && exit_status == 0; }
};

// Runs a program found through PATH with exactly these arguments (argv[0] is the program's name)
// and no shell in between, and waits for it to end. Standard output is always captured; standard
// error only when asked, otherwise the program writes to ours. Its standard input is /dev/null, so
// it can neither wait for the operator nor eat what the operator types ahead. It gets our
// environment unchanged and none of our descriptors beyond the three standard ones.
ProgramRun run_program(const std::vector<std::string>& argv, bool capture_stderr = false);

}  // namespace vmr
