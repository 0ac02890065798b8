#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vmr {

// What one of a child's standard descriptors (0, 1, 2) is connected to.
struct ChildStream {
    enum class Kind { inherit, null, descriptor, file };
    Kind kind = Kind::inherit;
    int fd = -1;        // Kind::descriptor: one of ours, duplicated onto the child's
    std::string path;   // Kind::file: opened for the child
    int flags = 0;      // Kind::file: open flags

    static ChildStream ours() { return {}; }
    static ChildStream dev_null() { return {Kind::null, -1, {}, 0}; }
    static ChildStream from(int fd) { return {Kind::descriptor, fd, {}, 0}; }
    static ChildStream appending_to(std::string path) {
        return {Kind::file, -1, std::move(path), O_WRONLY | O_CREAT | O_APPEND};
    }
};

struct ChildSetup {
    ChildStream in = ChildStream::dev_null();
    ChildStream out = ChildStream::ours();
    ChildStream err = ChildStream::ours();
    // "NAME=value" entries; nothing: our own environment unchanged.
    std::optional<std::vector<std::string>> environment;
};

// A started program. Move-only; a child still running when its owner goes is killed and reaped,
// so that it neither lingers nor becomes a zombie.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Waits for the end; the status as waitpid gives it.
    int wait();
    // Whether it still runs; reaps it when it has ended.
    bool running();
    void signal(int signo);

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// Starts a program found through PATH with exactly these arguments (argv[0] is its name) and no
// shell in between. It gets none of our descriptors beyond the three standard ones, and the
// default signal dispositions and mask, whatever ours are.
Result<ChildProcess> start_program(const std::vector<std::string>& argv, const ChildSetup& setup = {});

// How a local program ended, and what it wrote.
struct ProgramRun {
    std::optional<int> exit_status;  // set when it ended by itself
    std::optional<int> signal;       // set when a signal ended it
    std::string out;                 // standard output, byte for byte
    std::string err;                 // standard error, byte for byte, when it was captured

    bool succeeded() const { return exit_status == 0; }
};

// Runs a program as start_program does and waits for it to end. Standard output is always
// captured; standard error only when asked, otherwise the program writes to ours. Its standard
// input is /dev/null, so it can neither wait for the operator nor eat what the operator types
// ahead. A failure names the program and the reason ("virsh: No such file or directory") when it
// could not be run at all or its output could not be read. A program that has not ended and
// closed its output within `time_limit` is killed, and that is the failure: a host program that
// hangs must not hold the run, perhaps with the domain down.
Result<ProgramRun> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                               bool capture_stderr = false);

}  // namespace vmr
