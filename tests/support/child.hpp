#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/process.hpp"

namespace vmr::test {

struct Finished {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs a program found through PATH, without a shell, and waits for it. Throws when it cannot start.
Finished run_command(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::map<std::string, std::string>& extra_env = {});

// Like run_command, but fails the calling test (and throws) unless the program exits with 0.
std::string run_checked(const std::vector<std::string>& argv);

// What `argv` printed, once it has finished as `finished`; fails the calling test (and throws)
// unless it exited with 0.
std::string require_success(const std::vector<std::string>& argv, const Finished& finished);

// Runs `body` in a forked child of this process, for what must not outlast the call (a lowered
// limit, a private mount namespace), and waits for it. The child ends with status 0 once `body`
// returns, handing back what it returned as `out`; `body` may end it earlier with another status
// through _exit.
Finished run_forked(const std::function<std::string()>& body);

// A program left running in the background (a daemon under test). It is killed and reaped
// when the object goes; its output goes to the files given.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& stdout_path = "/dev/null",
               const std::string& stderr_path = "/dev/null", const std::map<std::string, std::string>& extra_env = {});
    pid_t pid() const { return child_.pid(); }
    // Sends a signal and waits for the end; returns the exit status as in Finished.
    int stop(int signo = 15);
    bool running();

private:
    ChildProcess child_;  // killed and reaped when the object goes
};

// A TCP port on loopback that nobody listens on right now.
int free_port();
// The first of `count` consecutive free ports on the loopback address of that family.
int free_port_run(bool ipv6, int count);

// A loopback port that refuses connections for as long as the object lives: it is bound (so no
// server started meanwhile by another test can take it) but never listened on.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Polls until something accepts TCP connections on host:port, or the seconds run out.
bool wait_for_port(const std::string& host, int port, double seconds);

}  // namespace vmr::test
