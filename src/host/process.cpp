#include "host/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <cstring>
#include <utility>

#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"

extern char** environ;

namespace vmr {
namespace {

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

// Both ends close on exec: the child sees only what the file actions put on 0, 1 and 2.
int open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read = FileDescriptor(fds[0]);
    pipe.write = FileDescriptor(fds[1]);
    return 0;
}

// One of posix_spawn's setup objects: destroyed when it goes, if it was made at all.
template <typename Object, int (*make)(Object*), int (*destroy)(Object*)>
class SpawnObject {
public:
    SpawnObject() : made_(make(&object_)) {}
    ~SpawnObject() {
        if (made_ == 0) destroy(&object_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;

    int made() const { return made_; }  // 0, or the errno of the failed make
    Object* get() { return &object_; }

private:
    Object object_;
    int made_;
};

class SpawnActions {
public:
    SpawnActions() : error_(actions_.made()) {}

    int error() const { return error_; }
    posix_spawn_file_actions_t* get() { return actions_.get(); }

    // Connects the child's descriptor `target` as `stream` says.
    void connect(int target, const ChildStream& stream) {
        if (error_) return;
        switch (stream.kind) {
            case ChildStream::Kind::inherit:
                return;
            case ChildStream::Kind::null:
                error_ = ::posix_spawn_file_actions_addopen(get(), target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
                return;
            case ChildStream::Kind::descriptor:
                error_ = ::posix_spawn_file_actions_adddup2(get(), stream.fd, target);
                return;
            case ChildStream::Kind::file:
                error_ = ::posix_spawn_file_actions_addopen(get(), target, stream.path.c_str(), stream.flags, 0644);
                return;
        }
    }
    // Descriptors that other parts of the process left inheritable (a socket, a libvirt
    // connection) stay ours.
    void close_the_rest() {
        if (!error_) error_ = ::posix_spawn_file_actions_addclosefrom_np(get(), 3);
    }

private:
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy> actions_;
    int error_;  // the first failure of its setup
};

class SpawnAttributes {
public:
    // A library of ours may ignore SIGPIPE or block signals; the child starts with the defaults.
    int reset_signals() {
        if (int error = attributes_.made()) return error;
        sigset_t no_signals, pipe_signal;
        sigemptyset(&no_signals);
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        int error = ::posix_spawnattr_setflags(get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (!error) error = ::posix_spawnattr_setsigmask(get(), &no_signals);
        if (!error) error = ::posix_spawnattr_setsigdefault(get(), &pipe_signal);
        return error;
    }
    posix_spawnattr_t* get() { return attributes_.get(); }

private:
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy> attributes_;
};

// Pointers into strings that outlive the spawn, ending with the null pointer exec wants.
std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// How long is left until `deadline`, as poll takes it: at least 0, whole milliseconds rounded up.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

enum class Drained { all, out_of_time };

// Drains both pipes at once, and watches the child through its pidfd: a child that fills one pipe
// while we wait on the other would otherwise block for ever, and one that never ends, or leaves
// a descendant holding a pipe open, must not hold the run past its time. Ends when both pipes
// are closed and the child has ended, or at the deadline. Fails with the errno of a poll or read.
std::expected<Drained, int> drain(FileDescriptor& out_fd, std::string& out, FileDescriptor& err_fd, std::string& err,
                                  const FileDescriptor& child, std::chrono::steady_clock::time_point deadline) {
    char buffer[65536];
    pollfd fds[3] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}, {child.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    FileDescriptor* owners[2] = {&out_fd, &err_fd};
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        const int ready = ::poll(fds, 3, milliseconds_until(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (ready == 0) return Drained::out_of_time;
        if (fds[2].fd >= 0 && fds[2].revents != 0) fds[2].fd = -1;  // the child has ended
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                owners[i]->close();
                fds[i].fd = -1;  // poll skips negative descriptors
            } else if (errno != EINTR && errno != EAGAIN) {
                return std::unexpected(errno);
            }
        }
    }
    return Drained::all;
}

std::string time_text(std::chrono::milliseconds time) {
    if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " 秒";
    return std::to_string(time.count()) + " 毫秒";
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        this->~ChildProcess();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    wait();
}

int ChildProcess::wait() {
    if (pid_ < 0) return status_;
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
}

bool ChildProcess::running() {
    if (pid_ < 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

void ChildProcess::signal(int signo) {
    if (pid_ >= 0) ::kill(pid_, signo);
}

Result<ChildProcess> start_program(const std::vector<std::string>& argv, const ChildSetup& setup) {
    if (argv.empty() || argv[0].empty()) return fail("no program given");
    const std::string& program = argv[0];
    const auto failed = [&](int error) { return fail(errno_text(program, error)); };

    SpawnActions actions;
    actions.connect(0, setup.in);
    actions.connect(1, setup.out);
    actions.connect(2, setup.err);
    actions.close_the_rest();
    if (actions.error()) return failed(actions.error());
    SpawnAttributes attributes;
    if (int error = attributes.reset_signals()) return failed(error);

    const std::vector<char*> args = pointers_to(argv);
    std::vector<char*> env;
    if (setup.environment) env = pointers_to(*setup.environment);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), args.data(),
                                     setup.environment ? env.data() : environ);
    if (error) return failed(error);
    return ChildProcess(pid);
}

Result<ProgramRun> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                               bool capture_stderr) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    const std::string program = argv.empty() ? std::string() : argv[0];
    Pipe out_pipe, err_pipe;
    if (int error = open_pipe(out_pipe)) return fail(errno_text(program, error));
    if (capture_stderr) {
        if (int error = open_pipe(err_pipe)) return fail(errno_text(program, error));
    }
    ChildSetup setup;
    setup.out = ChildStream::from(out_pipe.write.get());
    if (capture_stderr) setup.err = ChildStream::from(err_pipe.write.get());
    auto child = start_program(argv, setup);
    if (!child) return std::unexpected(child.error());
    // The child is ours and not yet reaped, so its pid cannot have been reused.
    // Through the system call: this C library's header declares pidfd_open without C linkage.
    const FileDescriptor child_end(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
    if (!child_end) return fail(errno_text(program, errno));

    // Our copies of the write ends must go, or the reads below never see the end of the output.
    out_pipe.write.close();
    err_pipe.write.close();
    ProgramRun run;
    const auto drained = drain(out_pipe.read, run.out, err_pipe.read, run.err, child_end, deadline);
    if (!drained) return fail(errno_text(program, drained.error()));
    if (*drained == Drained::out_of_time) {
        // What it wrote so far is no answer.
        child->signal(SIGKILL);
        child->wait();
        return fail(program + ": 超过 " + time_text(time_limit) + "没有结束，已终止");
    }

    const int status = child->wait();
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

}  // namespace vmr
