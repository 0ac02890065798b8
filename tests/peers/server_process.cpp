#include "peers/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace vmr::test {

ChildProcess start_server_process(char* const argv[], char* const envp[], const std::string& output,
                                  const std::function<bool()>& prepare) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &defaults, nullptr);
        if (prepare && !prepare()) ::_exit(125);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    return ChildProcess(pid);
}

}  // namespace vmr::test
