#include "host/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "transfer/file_descriptor.hpp"

extern char** environ;

namespace vmr {
namespace {

std::string reason(int error) { return std::generic_category().message(error); }

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

// Both ends close on exec: the child sees only what the file actions put on 1 and 2.
int open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read = FileDescriptor(fds[0]);
    pipe.write = FileDescriptor(fds[1]);
    return 0;
}

class SpawnActions {
public:
    SpawnActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() {
        if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    int error() const { return error_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    int error_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { error_ = ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() {
        if (error_ == 0) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    int error() const { return error_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    int error_;
};

// A started child that is reaped on every path; one we stop listening to early is killed first,
// so that it neither lingers nor becomes a zombie.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        wait();
    }

    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

// Drains both pipes at once: a child that fills one pipe while we wait on the other would
// otherwise block for ever. Returns 0, or the errno of the failed poll or read.
int drain(FileDescriptor& out_fd, std::string& out, FileDescriptor& err_fd, std::string& err) {
    char buffer[65536];
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    FileDescriptor* owners[2] = {&out_fd, &err_fd};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                owners[i]->close();
                fds[i].fd = -1;  // poll skips negative descriptors
            } else if (errno != EINTR && errno != EAGAIN) {
                return errno;
            }
        }
    }
    return 0;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, bool capture_stderr) {
    ProgramRun run;
    if (argv.empty() || argv[0].empty()) {
        run.failure = "no program given";
        return run;
    }
    const std::string& program = argv[0];
    const auto fail = [&](int error) {
        run.failure = program + ": " + reason(error);
        return run;
    };

    Pipe out_pipe, err_pipe;
    if (int error = open_pipe(out_pipe)) return fail(error);
    if (capture_stderr) {
        if (int error = open_pipe(err_pipe)) return fail(error);
    }

    SpawnActions actions;
    if (actions.error()) return fail(actions.error());
    int error = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (!error) error = ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), 1);
    if (!error && capture_stderr) error = ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), 2);
    // Descriptors that other parts of the tool left inheritable (a socket, a libvirt connection)
    // stay ours.
    if (!error) error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (error) return fail(error);

    // A library of ours may ignore SIGPIPE or block signals; the child starts with the defaults.
    SpawnAttributes attributes;
    if (attributes.error()) return fail(attributes.error());
    sigset_t no_signals, pipe_signal;
    sigemptyset(&no_signals);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    error = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!error) error = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
    if (!error) error = ::posix_spawnattr_setsigdefault(attributes.get(), &pipe_signal);
    if (error) return fail(error);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    error = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), args.data(), environ);
    if (error) return fail(error);
    Child child(pid);

    // Our copies of the write ends must go, or the reads below never see the end of the output.
    out_pipe.write.close();
    err_pipe.write.close();
    if (int read_error = drain(out_pipe.read, run.out, err_pipe.read, run.err)) return fail(read_error);

    const int status = child.wait();
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

}  // namespace vmr
