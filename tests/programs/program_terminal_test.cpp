// The installed program on a real pseudo-terminal, started as a shell starts a job: in its own
// process group in the foreground, so that Ctrl-Z stops it and SIGCONT continues it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_data.hpp"

namespace vmr {
namespace {

using namespace std::chrono_literals;
const std::string kProgram = std::string(VMR_BINARY_DIR) + "/vm-reimage";
const std::string kPasswordPrompt = "请输入 FTP 密码: [例如 xxx]: ";

// The job: a session of its own on the terminal, with the program in a foreground process group
// whose parent stays in the session, as under a shell (a stop signal to an orphaned group is
// dropped by the kernel).
class TerminalJob {
public:
    explicit TerminalJob(const std::string& config) {
        const std::string env_entry = "VM_REIMAGE_CONFIG=" + config;
        const char* argv[] = {kProgram.c_str(), nullptr};
        const char* envp[] = {env_entry.c_str(), "LANG=C.UTF-8", nullptr};
        session_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (session_ < 0) throw std::runtime_error("forkpty failed");
        if (session_ == 0) {
            const pid_t job = ::fork();
            if (job == 0) {
                ::setpgid(0, 0);
                ::signal(SIGTTOU, SIG_IGN);
                ::tcsetpgrp(0, ::getpid());
                ::signal(SIGTTOU, SIG_DFL);
                ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
                ::_exit(127);
            }
            int status = 0;
            while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        }
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~TerminalJob() {
        if (const pid_t group = ::tcgetpgrp(master_); group > 0) ::kill(-group, SIGKILL);
        if (!session_reaped_) {
            ::kill(session_, SIGKILL);
            ::waitpid(session_, nullptr, 0);
        }
        ::close(master_);
    }

    void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }

    // Everything the terminal showed so far; waits until `done` holds for it or time runs out.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) shown.append(buffer, static_cast<size_t>(n));
            }
        }
        return true;
    }
    bool wait_for_text(const std::string& text, size_t from = 0) {
        return wait_for([&] { return shown.find(text, from) != std::string::npos; });
    }
    bool echo_on() const {
        struct termios t {};
        ::tcgetattr(master_, &t);
        return t.c_lflag & ECHO;
    }
    // The job's process group, the terminal's foreground group.
    pid_t job() const { return ::tcgetpgrp(master_); }
    bool job_stopped() const {
        std::ifstream stat("/proc/" + std::to_string(job()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
    }
    int exit_status() {
        int status = 0;
        ::waitpid(session_, &status, 0);
        session_reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string shown;

private:
    int master_ = -1;
    pid_t session_ = -1;
    bool session_reaped_ = false;
};

// Ctrl-Z at the password prompt, then continuing: the terminal is given back with echo on while
// stopped, and the password typed after the continuation is not shown.
TEST(ProgramTerminal, SuspendAtThePasswordPromptKeepsThePasswordHidden) {
    test::TempDir dir;
    test::write_file(dir / "settings.toml", "ftp_server = \"127.0.0.1\"\nftp_port = " +
                                                std::to_string(test::free_port()) +
                                                "\nftp_timeout = 5\n"
                                                "service_base_url = \"https://127.0.0.1:1\"\n"
                                                "service_user = \"u\"\nservice_password = \"p\"\n");
    ::chmod((dir / "settings.toml").c_str(), 0600);
    TerminalJob job(dir / "settings.toml");
    ASSERT_TRUE(job.wait_for_text("[例如 vps_123]:")) << job.shown;
    job.type(test::unique_domain_name() + "\ntmpl.qcow2\nalice\n");
    ASSERT_TRUE(job.wait_for_text(kPasswordPrompt)) << job.shown;
    ASSERT_TRUE(job.wait_for([&] { return !job.echo_on(); })) << "echo is off at the prompt";

    job.type("half");
    job.type("\x1a");  // Ctrl-Z
    ASSERT_TRUE(job.wait_for([&] { return job.job_stopped(); })) << "the job stops";
    EXPECT_TRUE(job.echo_on()) << "the stopped job leaves the terminal as it found it";

    const size_t before_continue = job.shown.size();
    ASSERT_EQ(::kill(-job.job(), SIGCONT), 0);
    EXPECT_TRUE(job.wait_for([&] { return !job.echo_on(); })) << "echo is off again";
    EXPECT_TRUE(job.wait_for_text(kPasswordPrompt, before_continue)) << "the prompt is shown again: " << job.shown;

    job.type("Secret-After-fg\n");
    ASSERT_TRUE(job.wait_for_text("Press Enter to exit.", before_continue)) << job.shown;
    EXPECT_EQ(job.shown.find("Secret-After-fg"), std::string::npos) << job.shown;
    EXPECT_EQ(job.shown.find("half"), std::string::npos) << job.shown;
    job.type("\n");
    EXPECT_EQ(job.exit_status(), 1);
}

}  // namespace
}  // namespace vmr
