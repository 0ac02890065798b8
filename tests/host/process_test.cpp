// Starting local programs without a shell: how they end, what they write, and what they get from us.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "host/process.hpp"
#include "support/result_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

using test::TempDir;
using test::write_script;

// More than any of these programs needs on a loaded machine: only a hang reaches it.
constexpr std::chrono::seconds kPlenty{120};

TEST(RunProgram, ReportsHowTheProgramEnded) {
    TempDir dir;
    write_script(dir / "talks", "printf 'out\\n'; printf 'err\\n' >&2; exit 0");
    write_script(dir / "fails", "printf 'partial'; exit 7");
    write_script(dir / "killed", "printf 'before'; kill -TERM $$");
    write_script(dir / "not-executable", "exit 0", /*executable=*/false);
    struct Case {
        std::string program;
        std::optional<int> exit_status;
        std::optional<int> signal;
        std::string out;
        std::string err;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {dir / "talks", 0, std::nullopt, "out\n", "err\n", std::nullopt},
        {dir / "fails", 7, std::nullopt, "partial", "", std::nullopt},
        {dir / "killed", std::nullopt, SIGTERM, "before", "", std::nullopt},
        {"vmr-no-such-program", std::nullopt, std::nullopt, "", "", "vmr-no-such-program: No such file or directory"},
        {dir / "not-executable", std::nullopt, std::nullopt, "", "", dir / "not-executable: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const auto result = run_program({c.program}, kPlenty, /*capture_stderr=*/true);
        EXPECT_EQ(test::failure_of(result), c.failure);
        const ProgramRun run = result.value_or(ProgramRun{});
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_EQ(run.signal, c.signal);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(result && run.succeeded(), c.exit_status == 0 && !c.failure);
    }
}

// Each of these programs sleeps on purpose and never ends by itself (or leaves a descendant
// holding its output open), so the kill at the limit is the only way out, however slow the
// machine; nothing waits for the limit to pass on a healthy program.
TEST(RunProgram, KillsAProgramThatOutlivesItsTimeLimit) {
    TempDir dir;
    write_script(dir / "hangs", "printf 'started'; exec sleep 100000");
    write_script(dir / "silent-hang", "exec sleep 100000");
    write_script(dir / "leaves-output-open", "sleep 100000 & echo $! >\"$0.left\"; exit 0");
    write_script(dir / "closes-output-and-stays", "exec >/dev/null 2>&1; exec sleep 100000");
    for (const char* name : {"hangs", "silent-hang", "leaves-output-open", "closes-output-and-stays"}) {
        SCOPED_TRACE(name);
        const std::string program = dir / name;
        const auto result = run_program({program}, std::chrono::milliseconds(200), /*capture_stderr=*/true);
        EXPECT_EQ(test::failure_of(result), program + ": 超过 200 毫秒没有结束，已终止");
    }
    // A descendant left behind is no child of ours to kill: the test ends it.
    std::ifstream left(dir / "leaves-output-open.left");
    pid_t descendant = 0;
    ASSERT_TRUE(left >> descendant);
    ::kill(descendant, SIGKILL);
}

TEST(RunProgram, FindsProgramsThroughThePathInOrder) {
    TempDir first, second;
    write_script(first / "vmr-probe", "exit 0", /*executable=*/false);  // passed over: not executable
    write_script(second / "vmr-probe", "printf second");
    test::ScopedEnv path("PATH", first.path().string() + ":" + second.path().string() + ":/usr/bin:/bin");
    const auto result = run_program({"vmr-probe"}, kPlenty);
    ASSERT_EQ(test::failure_of(result), std::nullopt);
    const ProgramRun& run = *result;
    EXPECT_EQ(run.out, "second");
}

TEST(RunProgram, HandsEveryArgumentOverAsItIs) {
    const std::vector<std::string> args = {"printf", "[%s]\\n", "two words", "", "$(id)", "; touch x", "'\"`*", "\xff\xfe"};
    const auto result = run_program(args, kPlenty);
    ASSERT_TRUE(result && result->succeeded()) << test::failure_of(result).value_or("");
    const ProgramRun& run = *result;
    EXPECT_EQ(run.out, "[two words]\n[]\n[$(id)]\n[; touch x]\n['\"`*]\n[\xff\xfe]\n");
}

TEST(RunProgram, DrainsLargeOutputOnBothStreamsWhateverTheOrder) {
    // All of standard error first, then all of standard output: far more than a pipe holds, so a
    // reader that waits on one stream alone blocks for ever.
    TempDir dir;
    write_script(dir / "flood",
                 "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                 "head -c 3000000 /dev/zero | tr '\\0' o\n"
                 "head -c 70000 /dev/zero | tr '\\0' E >&2");
    const auto result = run_program({dir / "flood"}, kPlenty, /*capture_stderr=*/true);
    ASSERT_TRUE(result && result->succeeded()) << test::failure_of(result).value_or("");
    const ProgramRun& run = *result;
    EXPECT_EQ(run.out, std::string(3000000, 'o'));
    EXPECT_EQ(run.err, std::string(1048576, 'e') + std::string(70000, 'E'));
}

TEST(RunProgram, LeavesStandardErrorOursUnlessAsked) {
    TempDir dir;
    write_script(dir / "complains", "printf 'complaint\\n' >&2; printf 'result'");
    const std::string captured = dir / "stderr";
    const int saved = ::dup(2);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    const ProgramRun run = run_program({dir / "complains"}, kPlenty).value();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    EXPECT_EQ(run.out, "result");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test::read_file(captured), "complaint\n");
}

TEST(RunProgram, ChildGetsNoInputAndNoneOfOurDescriptors) {
    // Our standard input is a pipe nobody closes: a child reading it would wait until `timeout`
    // ends it with status 124.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const int saved_stdin = ::dup(0);
    ::dup2(input[0], 0);
    const ProgramRun cat = run_program({"timeout", "5", "cat"}, kPlenty).value();
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(input[0]);
    ::close(input[1]);
    EXPECT_EQ(cat.exit_status, 0);
    EXPECT_EQ(cat.out, "");

    // An inheritable descriptor of ours (a socket someone forgot to mark) does not reach the child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::dup2(leaky, 100), 100);
    const ProgramRun fds = run_program({"ls", "/proc/self/fd"}, kPlenty).value();
    ::close(100);
    ::close(leaky);
    ASSERT_TRUE(fds.succeeded());
    EXPECT_EQ(fds.out.find("100"), std::string::npos) << fds.out;
    EXPECT_NE(fds.out.find("0\n1\n2\n"), std::string::npos) << fds.out;
}

TEST(RunProgram, ChildGetsOurEnvironmentAndDefaultSignals) {
    test::ScopedEnv probe("VMR_PROCESS_PROBE", "kept as it is");
    EXPECT_EQ(run_program({"printenv", "VMR_PROCESS_PROBE"}, kPlenty)->out, "kept as it is\n");

    // With SIGPIPE ignored here, `yes` would see write errors and complain instead of ending quietly.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    write_script(dir / "pipeline", "yes | head -n 1");
    const ProgramRun run = run_program({dir / "pipeline"}, kPlenty, /*capture_stderr=*/true).value();
    ::signal(SIGPIPE, previous);
    EXPECT_EQ(run.out, "y\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace vmr
