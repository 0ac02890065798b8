// The command line: what it parses and refuses, and the tool answering --help and --version
// without settings.
#include <functional>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run/command_line.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

using ::testing::HasSubstr;

// Tests the command line at two levels. A table of argument lists goes straight through
// parse_command_line, where each row expects either one exact error message or a result whose
// fields are then checked. After that the built program is run as a child process, and its exit
// status, standard output and standard error are compared. The child runs share an environment
// that names a settings file which does not exist, so a run that succeeds shows that it did not
// need one.
TEST(CommandLine, Parses) {
    struct Case {
        std::vector<std::string> args;
        // Unset means the arguments must parse. When set, the whole message must match, not just a
        // part of it.
        std::optional<std::string> failure;
        // Called only for rows without a failure, so refused rows leave it null. A row with
        // neither would throw std::bad_function_call when the loop calls it.
        std::function<void(const CommandLine&)> check;
    };
    // Refusals quote the part at fault: -hx is reported as -x because -h is itself accepted, while
    // -hé is quoted whole. Rates count in powers of 1024, so 20M must give 20 << 20 = 20971520,
    // and 1.5M is refused because of its fraction.
    const std::vector<Case> cases = {
        {{}, std::nullopt, [](const CommandLine& c) { EXPECT_FALSE(c.help || c.version || c.config_path || c.restore_domain); }},
        {{"--help"}, std::nullopt, [](const CommandLine& c) { EXPECT_TRUE(c.help); }},
        {{"-h"}, std::nullopt, [](const CommandLine& c) { EXPECT_TRUE(c.help); }},
        {{"-V"}, std::nullopt, [](const CommandLine& c) { EXPECT_TRUE(c.version); }},
        {{"-c", "/x.toml", "--restore", "vps 1"}, std::nullopt,
         [](const CommandLine& c) {
             EXPECT_EQ(c.config_path, "/x.toml");
             EXPECT_EQ(c.restore_domain, "vps 1");
         }},
        {{"--config=/y.toml"}, std::nullopt, [](const CommandLine& c) { EXPECT_EQ(c.config_path, "/y.toml"); }},
        {{"--restore=-x"}, std::nullopt, [](const CommandLine& c) { EXPECT_EQ(c.restore_domain, "-x"); }},
        {{"--bogus"}, "未知选项 --bogus", nullptr},
        {{"-x"}, "未知选项 -x", nullptr},
        {{"--restore"}, "选项 --restore 需要一个值", nullptr},
        {{"-c"}, "选项 -c 需要一个值", nullptr},
        {{"-V", "-c"}, "选项 -c 需要一个值", nullptr},
        {{"--help=x"}, "选项 --help 不接受值", nullptr},
        {{"--he=x"}, "未知选项 --he=x", nullptr},
        {{"-hx"}, "未知选项 -x", nullptr},
        {{"-V", "-é"}, "未知选项 -é", nullptr},
        {{"-V", "-hé"}, "未知选项 -hé", nullptr},
        {{"vps_1"}, "多余的参数 vps_1", nullptr},
        {{"--domain", "vps 1", "--template=t.qcow2", "--ftp-user", "alice", "--ftp-password-file", "/p"}, std::nullopt,
         [](const CommandLine& c) {
             EXPECT_EQ(c.answers.vm_name, "vps 1");
             EXPECT_EQ(c.answers.template_file, "t.qcow2");
             EXPECT_EQ(c.answers.ftp_user, "alice");
             EXPECT_EQ(c.answers.ftp_password_file, "/p");
             // All four answers are given here. The next row gives only the domain and the FTP
             // user, and must not count as unattended.
             EXPECT_TRUE(c.answers.unattended());
         }},
        {{"--domain", "vps_1", "--ftp-user", "alice"}, std::nullopt,
         [](const CommandLine& c) { EXPECT_FALSE(c.answers.unattended()) << "the template is still asked"; }},
        {{"--check", "--download-first", "--record", "/r.jsonl"}, std::nullopt,
         [](const CommandLine& c) {
             EXPECT_TRUE(c.check && c.download_first);
             EXPECT_EQ(c.record_path, "/r.jsonl");
         }},
        {{}, std::nullopt, [](const CommandLine& c) { EXPECT_FALSE(c.check || c.record_path || c.answers.vm_name); }},
        {{"--domain"}, "选项 --domain 需要一个值", nullptr},
        {{"--check=yes"}, "选项 --check 不接受值", nullptr},
        // An abbreviation would take a password typed after it for a file name.
        {{"--ftp-password", "s3cret"}, "未知选项 --ftp-password", nullptr},
        {{"--ftp-password=s3cret"}, "未知选项 --ftp-password", nullptr},
        {{"--restore", "vps_1", "--check"}, "选项 --restore 不能与 --check 同用", nullptr},
        {{"--record", "/r", "--restore", "vps_1"}, "选项 --restore 不能与 --record 同用", nullptr},
        {{"--restore", "vps_1", "--domain", "vps_2"}, "选项 --restore 不能与 --domain 同用", nullptr},
        {{"--limit-rate", "20M"}, std::nullopt, [](const CommandLine& c) { EXPECT_EQ(c.limit_rate, 20u << 20); }},
        {{"--limit-rate=0"}, std::nullopt, [](const CommandLine& c) { EXPECT_EQ(c.limit_rate, 0u); }},
        {{"--limit-rate", "1.5M"},
         "选项 --limit-rate 的值 1.5M 不是速率：应为每秒字节数，可带 K、M 或 G 后缀（按 1024 计）", nullptr},
        {{"--limit-rate"}, "选项 --limit-rate 需要一个值", nullptr},
    };
    for (const auto& c : cases) {
        // The program name takes the argv[0] slot. The row is copied because its strings are const
        // and argv needs pointers to mutable characters.
        std::vector<std::string> args = {"vm-reimage"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not grow or change until
        // parsing is over.
        for (auto& a : args) argv.push_back(a.data());
        // The closing null is not part of the count: for -V -c, argc is 3 and argv holds 4
        // pointers.
        argv.push_back(nullptr);
        const auto parsed = parse_command_line(static_cast<int>(args.size()), argv.data());
        const std::string shown = ::testing::PrintToString(c.args);
        if (c.failure) {
            // ASSERT ends the whole test here, since error() below may only be read when parsing
            // failed. The rows after it are then not tried.
            ASSERT_FALSE(parsed) << shown;
            EXPECT_EQ(parsed.error().message, *c.failure) << shown;
        } else {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // touched on a good result.
            ASSERT_TRUE(parsed) << shown << ": " << parsed.error().message;
            c.check(*parsed);
        }
    }
}

TEST(CommandLine, TheProgramAnswersWithoutSettingsAndRefusesWhatItDoesNotKnow) {
    const std::string program = std::string(VMR_BINARY_DIR) + "/vm-reimage";
    const std::map<std::string, std::string> no_settings = {{"VM_REIMAGE_CONFIG", "/nonexistent/config.toml"}};
    const auto help = test::run_command({program, "--help"}, "", no_settings);
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--restore"));
    EXPECT_EQ(help.err, "");
    const auto version = test::run_command({program, "--version"}, "", no_settings);
    EXPECT_EQ(version.status, 0);
    // MatchesRegex must match the entire output, so anything beyond the one version line fails.
    EXPECT_THAT(version.out, ::testing::MatchesRegex("vm-reimage [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    // The first element spells out its type so that the list's element type can be deduced; the
    // other two follow it.
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--frobnicate"}, {"--restore"}, {"extra"}}) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), wrong.begin(), wrong.end());
        const auto refused = test::run_command(argv, "", no_settings);
        // Misuse of the command line exits with 2, while the failures further down, met after
        // parsing, exit with 1.
        EXPECT_EQ(refused.status, 2) << wrong.front();
        EXPECT_EQ(refused.out, "") << wrong.front();
        EXPECT_THAT(refused.err, HasSubstr("--help")) << wrong.front();
    }
    // A record that cannot be kept stops the run before anything, the settings included.
    test::TempDir records;
    // The record path is an existing directory, which cannot be opened as a file for writing.
    const auto unrecorded = test::run_command({program, "--record", records.path()}, "", no_settings);
    EXPECT_EQ(unrecorded.status, 1);
    // This failure is reported in red on standard output, unlike the refusals above, which leave
    // that stream empty.
    EXPECT_EQ(unrecorded.out, "\x1b[31m无法打开运行记录文件 " + records.path().string() +
                                  "：cannot be opened: Is a directory，退出程序。\x1b[0m\n");
    EXPECT_EQ(unrecorded.err, "");
    // -c names the settings file, ahead of the environment.
    test::TempDir dir;
    const auto named = test::run_command({program, "-c", dir / "absent.toml"}, "", no_settings);
    EXPECT_EQ(named.status, 1);
    // Both the environment and -c name files that do not exist, so the status alone cannot tell
    // which was used. The path in the message does.
    EXPECT_THAT(named.err, HasSubstr(dir / "absent.toml"));
    EXPECT_EQ(named.out, "") << "no question was asked";
}

}  // namespace
}  // namespace vmr
