#include "support/child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace vmr::test {
namespace {

struct Argv {
    explicit Argv(const std::vector<std::string>& args) {
        for (const auto& a : args) pointers.push_back(const_cast<char*>(a.c_str()));
        pointers.push_back(nullptr);
    }
    std::vector<char*> pointers;
};

struct Env {
    explicit Env(const std::map<std::string, std::string>& extra) {
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            if (!extra.count(name)) storage.push_back(entry);
        }
        for (const auto& [name, value] : extra) storage.push_back(name + "=" + value);
        for (auto& s : storage) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

int decode(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace

Finished run_command(const std::vector<std::string>& argv, const std::string& input,
                     const std::map<std::string, std::string>& extra_env) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    Argv args(argv);
    Env env(extra_env);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args.pointers[0], &actions, nullptr, args.pointers.data(), env.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }

    Finished result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    bool out_open = true, err_open = true;
    char buffer[65536];
    while (out_open || err_open) {
        pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0},
                         {in_fd, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[2].revents && in_fd >= 0) {
            const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    result.status = decode(wait_status);
    return result;
}

std::string run_checked(const std::vector<std::string>& argv) {
    Finished f = run_command(argv);
    if (f.status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        ADD_FAILURE() << line << "exited with " << f.status << ": " << f.err;
        throw std::runtime_error(line + "failed");
    }
    return f.out;
}

Background::Background(const std::vector<std::string>& argv, const std::string& stdout_path,
                       const std::string& stderr_path, const std::map<std::string, std::string>& extra_env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    Argv args(argv);
    Env env(extra_env);
    const int rc = ::posix_spawnp(&pid_, args.pointers[0], &actions, nullptr, args.pointers.data(), env.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

Background::~Background() {
    if (pid_ > 0) stop(SIGKILL);
}

int Background::stop(int signo) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signo);
    int wait_status = 0;
    ::waitpid(pid_, &wait_status, 0);
    pid_ = -1;
    return decode(wait_status);
}

bool Background::running() {
    if (pid_ <= 0) return false;
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool wait_for_port(const std::string& host, int port, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
            const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool ok = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
            ::close(fd);
            ::freeaddrinfo(found);
            if (ok) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace vmr::test
