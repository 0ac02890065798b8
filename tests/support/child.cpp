#include "support/child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/file_descriptor.hpp"
#include "support/wait.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vmr::test {
namespace {

// Our environment with `extra` set on top of it.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // An inherited variable that `extra` also names is left out, so each name from `extra`
        // appears once, with the new value. An entry without "=" is compared as a whole, since
        // find then gives npos.
        if (!extra.count(entry.substr(0, entry.find('=')))) entries.push_back(std::move(entry));
    }
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    return entries;
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGTERM, signal 15, becomes
// 143. A status that is neither gives -1.
int decode(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

ChildProcess start(const std::vector<std::string>& argv, ChildSetup setup,
                   const std::map<std::string, std::string>& extra_env) {
    // Whatever environment the caller put into the setup is replaced here.
    setup.environment = environment_with(extra_env);
    auto child = start_program(argv, setup);
    if (!child) throw std::runtime_error("cannot start " + argv.at(0) + ": " + child.error().message);
    return *std::move(child);
}

}  // namespace

// Collects both outputs in one poll loop while feeding the input. Reading them one after the other
// could hang: a child blocked on a full error pipe would never finish the output being waited for.
Finished run_command(const std::vector<std::string>& argv, const std::string& input,
                     const std::map<std::string, std::string>& extra_env) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    FileDescriptor in_read(in_pipe[0]), in_write(in_pipe[1]);
    FileDescriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
    FileDescriptor err_read(err_pipe[0]), err_write(err_pipe[1]);
    ChildSetup setup;
    setup.in = ChildStream::from(in_read.get());
    setup.out = ChildStream::from(out_write.get());
    setup.err = ChildStream::from(err_write.get());
    ChildProcess child = start(argv, setup, extra_env);
    // The child has its own copies of these ends. Ours must go, because a pipe reports its end
    // only when the last write end is closed, and the loop below would otherwise never stop.
    in_read.close();
    out_write.close();
    err_write.close();

    Finished result;
    size_t written = 0;
    // With nothing to send, the child's input ends at once, so a program that reads it to the end
    // does not wait.
    if (input.empty()) in_write.close();
    ::signal(SIGPIPE, SIG_IGN);
    bool out_open = true, err_open = true;
    char buffer[65536];
    while (out_open || err_open) {
        // poll skips a negative descriptor, which is how a finished output drops out of the set.
        pollfd fds[3] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                         {err_open ? err_read.get() : -1, POLLIN, 0},
                         {in_write.get(), POLLOUT, 0}};
        // A signal can interrupt poll, so the wait is simply started again.
        if (::poll(fds, 3, -1) < 0) continue;
        // This also fires when the child has closed its input. With SIGPIPE ignored the write then
        // fails instead of killing the test, and the rest of the input is dropped.
        if (fds[2].revents && in_write) {
            const ssize_t n = ::write(in_write.get(), input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 || written == input.size()) in_write.close();
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as an event too, so data still in the pipe is read first, and the
            // stream is closed only when read returns zero or an error.
            if (!fds[i].revents) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    // Reached only after both outputs have ended, so a grandchild that holds one of them open
    // delays the return.
    result.status = decode(child.wait());
    return result;
}

// The body runs on a copy of this process's memory: it can use everything it captured, but its
// changes stay in the child, and only its text and exit status come back. A body may call _exit
// itself to report a status other than 0.
Finished run_forked(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    FileDescriptor report_read(report[0]), report_write(report[1]);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        report_read.close();
        const std::string text = body();
        (void)!::write(report_write.get(), text.data(), text.size());
        ::_exit(0);  // without the parent's destructors, at exit or of its threads
    }
    report_write.close();
    Finished finished;
    char buffer[4096];
    // The pipe is emptied before waitpid, since a child with more text than the pipe holds cannot
    // exit until someone reads it.
    for (ssize_t n; (n = ::read(report_read.get(), buffer, sizeof buffer)) > 0;)
        finished.out.append(buffer, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    finished.status = decode(status);
    return finished;
}

std::string require_success(const std::vector<std::string>& argv, const Finished& finished) {
    if (finished.status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        ADD_FAILURE() << line << "exited with " << finished.status << ": " << finished.err;
        throw std::runtime_error(line + "failed");
    }
    return finished.out;
}

std::string run_checked(const std::vector<std::string>& argv) { return require_success(argv, run_command(argv)); }

Background::Background(const std::vector<std::string>& argv, const std::string& stdout_path,
                       const std::string& stderr_path, const std::map<std::string, std::string>& extra_env)
    : child_([&] {
          ChildSetup setup;
          setup.out = ChildStream::appending_to(stdout_path);
          setup.err = ChildStream::appending_to(stderr_path);
          return start(argv, setup, extra_env);
      }()) {}

int Background::stop(int signo) {
    // A process that has already ended gets no signal, and its own status is returned. Otherwise
    // the result depends on how it takes the signal: 0 if it handles SIGTERM and exits normally,
    // 143 if it dies of it.
    if (!child_.running()) return decode(child_.wait());
    child_.signal(signo);
    return decode(child_.wait());
}

bool Background::running() { return child_.running(); }

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname then tells which port it took. The socket is
    // closed before returning, so the number is not reserved for the caller.
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

namespace {

// Tries the port in the family that will be used: free_port only asks for IPv4, and a port free
// there may be taken on IPv6.
bool port_free(bool ipv6, int port) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = false;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

int free_port_run(bool ipv6, int count) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int base = free_port();
        // Keeps the run inside the port range: with a count of 10, a base of 65525 is accepted and
        // covers 65525 to 65534, while 65526 leads to a new try.
        if (base + count > 65535) continue;
        bool all = true;
        for (int p = base; all && p < base + count; ++p) all = port_free(ipv6, p);
        if (all) return base;
    }
    throw std::runtime_error("no run of free ports for passive connections");
}

// The socket is bound but never listens, so connections to the port are refused. Holding it open
// also keeps the kernel from handing the number to someone else.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

bool wait_for_port(const std::string& host, int port, double seconds) {
    const auto accepts = [&] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        // Only numeric addresses are taken, so no try waits on a name lookup; with a host name
        // each try fails until the time is up.
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
            const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A successful try is closed at once, so the server sees one connection that sends
            // nothing.
            const bool ok = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
            ::close(fd);
            ::freeaddrinfo(found);
            return ok;
        }
        return false;
    };
    return poll_until(accepts, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
}

}  // namespace vmr::test
