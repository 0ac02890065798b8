// Console conventions: the line kinds, banners, trimming of answers, and the hidden answer.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "run/console.hpp"
#include "support/console_capture.hpp"
#include "support/wait.hpp"

namespace vmr {
namespace {

TEST(Console, LineKindsAndBanners) {
    test::ConsoleCapture c;
    c.console.plain("plain");
    c.console.green("绿");
    c.console.red("红");
    c.console.error("Coonnect Failed - x");
    c.console.banner(2, "关闭虚拟机 vps_1");
    c.console.banner(10, "请手动删除");
    EXPECT_EQ(c.stdout_text(),
              "plain\n\x1b[32m绿\x1b[0m\n\x1b[31m红\x1b[0m\n"
              "\x1b[32m2. 关闭虚拟机 vps_1, [2/10]\x1b[0m\n\x1b[31m10. 请手动删除, [10/10]\x1b[0m\n");
    EXPECT_EQ(c.stderr_text(), "Coonnect Failed - x\n");
}

TEST(Console, TrimsEveryUnicodeSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"  vps_1\t", "vps_1"},
        {"\u3000vps 1\u3000", "vps 1"},
        {"\u00a0\u2003x\u2028", "x"},
        {" \t\u3000 ", ""},
        {"", ""},
        {"名字\u3000", "名字"},
        {"a\u3000b", "a\u3000b"},
        {"\xff ", "\xff"},  // bytes that are no UTF-8 stay as they are
        {"\xe3\x80", "\xe3\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(Console, AsksWithoutLineEndAndEndsAtEndOfInput) {
    test::ConsoleCapture c(" a \r\nb\n");
    EXPECT_EQ(c.console.ask("Q1: "), "a");
    EXPECT_EQ(c.console.ask_hidden("Q2: "), "b");
    EXPECT_EQ(c.console.ask("Q3: "), std::unexpected(AnswerRefusal::input_ended));
    EXPECT_FALSE(c.console.wait_for_enter("Press Enter"));
    EXPECT_EQ(c.stdout_text(), "Q1: Q2: Q3: Press Enter");
}

// An answer that would act on something else than it shows, or burden the host, is refused whole.
TEST(Console, RefusesAnswersWithNulOrBeyondTheirLength) {
    struct Case {
        std::string input;
        Answer expected;
    };
    const std::string longest(kMaxAnswerBytes, 'a');
    const std::vector<Case> cases = {
        {std::string("rt\0evil\n", 8), std::unexpected(AnswerRefusal::holds_nul)},
        {std::string(" \0\n", 3), std::unexpected(AnswerRefusal::holds_nul)},
        {longest + "\n", longest},
        {longest + "\r\n", longest},
        {longest + "b\n", std::unexpected(AnswerRefusal::too_long)},
        {std::string(1 << 20, 'x'), std::unexpected(AnswerRefusal::too_long)},
        {"last", "last"},  // a last line without its line feed
    };
    for (const auto& c : cases) {
        test::ConsoleCapture visible(c.input), hidden(c.input);
        EXPECT_EQ(visible.console.ask("Q: "), c.expected) << c.input.substr(0, 16);
        EXPECT_EQ(hidden.console.ask_hidden("Q: "), c.expected) << c.input.substr(0, 16);
    }
}

// A terminal in another encoding than UTF-8 gets every line and prompt in its own, with what it
// cannot show written visibly; GB18030 holds all of Unicode, ISO 8859-1 little of it.
TEST(Console, WritesInTheTerminalsEncoding) {
    struct Case {
        const char* codeset;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"GB18030", "模板：\u3000x", "\xc4\xa3\xb0\xe5\xa3\xba\xa1\xa1x"},
        {"GB18030", "\U0001f600", "\x94\x39\xfc\x36"},
        {"GB18030", "bad \xff\xe6\xa8 byte", "bad \\xff\\xe6\\xa8 byte"},
        {"ISO-8859-1", "模板 é \U0001f600", "\\u6a21\\u677f \xe9 \\U0001f600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in("\n");
        std::ostringstream out, err;
        Console console(in, out, err, -1, TerminalEncoding::named(c.codeset).value());
        console.green(c.text);
        console.error(c.text);
        EXPECT_TRUE(console.wait_for_enter(c.text));
        EXPECT_EQ(out.str(), "\x1b[32m" + c.shown + "\x1b[0m\n" + c.shown);
        EXPECT_EQ(err.str(), c.shown + "\n");
    }
}

// Answers typed in GB18030 arrive as UTF-8, trimmed and bounded as such; bytes that are no
// GB18030 text are refused, not guessed at.
TEST(Console, ReadsAnswersInTheTerminalsEncoding) {
    struct Case {
        std::string typed;
        Answer expected;
    };
    std::string longest_typed;
    for (size_t i = 0; i < kMaxAnswerBytes / 2; ++i) longest_typed += "\xc4\xa3";  // 模, 3 bytes in UTF-8
    const std::vector<Case> cases = {
        {"\xc4\xa3\xb0\xe5.qcow2\n", "模板.qcow2"},
        {"\xa1\xa1 \xc4\xa3\xa1\xa1\r\n", "模"},  // ideographic spaces around it
        {"\x94\x39\xfc\x36\n", "\U0001f600"},
        {"a\xff" "b\n", std::unexpected(AnswerRefusal::not_in_terminal_encoding)},
        {"ab\x81\n", std::unexpected(AnswerRefusal::not_in_terminal_encoding)},  // ends inside a character
        {std::string("a\0b\n", 4), std::unexpected(AnswerRefusal::holds_nul)},
        {longest_typed + "\n", std::unexpected(AnswerRefusal::too_long)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.substr(0, 16));
        for (const bool hidden : {false, true}) {
            std::istringstream in(c.typed);
            std::ostringstream out, err;
            Console console(in, out, err, -1, TerminalEncoding::named("GB18030").value());
            EXPECT_EQ(hidden ? console.ask_hidden("Q: ") : console.ask("Q: "), c.expected);
        }
    }
}

// On a real terminal the hidden answer is not echoed, echo comes back afterwards,
// and a line feed ends the prompt's line.
TEST(Console, HiddenAnswerOnATerminalIsNotEchoed) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before {};
    ::tcgetattr(slave, &before);
    ASSERT_TRUE(before.c_lflag & ECHO);

    // The operator types only once echo is off, as a person at the prompt would.
    std::thread typist([&] {
        test::poll_until([&] {
            struct termios now {};
            ::tcgetattr(slave, &now);
            return !(now.c_lflag & ECHO);
        });
        (void)!::write(master, "  hunter2 \n", 11);
    });

    std::ifstream tty("/proc/self/fd/" + std::to_string(slave));
    std::ostringstream out, err;
    Console console(tty, out, err, slave);
    EXPECT_EQ(console.ask_hidden("Password: "), "hunter2");
    typist.join();
    EXPECT_EQ(out.str(), "Password: \n");

    struct termios after {};
    ::tcgetattr(slave, &after);
    EXPECT_TRUE(after.c_lflag & ECHO) << "echo is back on";

    char buffer[64] = {};
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    const ssize_t n = ::read(master, buffer, sizeof buffer - 1);
    const std::string echoed(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(echoed.find("hunter2"), std::string::npos) << echoed;
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace vmr
