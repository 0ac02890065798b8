#include "run/console.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <istream>
#include <ostream>
#include <vector>

#include "base/utf8.hpp"
#include "base/wipe_on_exit.hpp"

namespace vmr {
namespace {

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Read in place, without a copy: the text may be the password.
bool is_valid_utf8(std::string_view text) {
    bool valid = true;
    for_each_character(text, [&](const Utf8Character& ch) { valid = valid && ch.valid; });
    return valid;
}

// Echo is restored whatever ends the hidden read, an interrupt from the keyboard included, and a
// suspension gives the operator a terminal with echo on. The handlers only touch these.
struct termios g_saved_termios;
struct termios g_quiet_termios;
int g_echo_fd = -1;
volatile sig_atomic_t g_resumed = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void set_handler(int signo, void (*handler)(int), struct sigaction* previous = nullptr) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the hidden read must wake up after a suspension to show its prompt again.
    ::sigaction(signo, &action, previous);
}

void restore_echo_and_reraise(int signo) {
    if (g_echo_fd >= 0) ::tcsetattr(g_echo_fd, TCSAFLUSH, &g_saved_termios);
    set_handler(signo, SIG_DFL);
    ::raise(signo);
}

// Stops with the operator's terminal as it was, and hides the input again once continued.
void suspend_with_echo(int) {
    const int saved_errno = errno;
    ::tcsetattr(g_echo_fd, TCSAFLUSH, &g_saved_termios);
    set_handler(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    ::raise(SIGTSTP);  // the process stops here until SIGCONT
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    set_handler(SIGTSTP, suspend_with_echo);
    ::tcsetattr(g_echo_fd, TCSAFLUSH, &g_quiet_termios);
    g_resumed = 1;
    errno = saved_errno;
}

// SIGTSTP held back for as long as this lives, but while the hidden read waits.
class BlockedSuspension {
public:
    BlockedSuspension() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        ::sigprocmask(SIG_BLOCK, &stop, &previous_);
    }
    ~BlockedSuspension() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    BlockedSuspension(const BlockedSuspension&) = delete;
    BlockedSuspension& operator=(const BlockedSuspension&) = delete;

private:
    sigset_t previous_;
};

class EchoOff {
public:
    explicit EchoOff(int fd) {
        if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &g_saved_termios) != 0) return;
        g_quiet_termios = g_saved_termios;
        g_quiet_termios.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_echo_fd = fd;
        g_resumed = 0;
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            set_handler(kEndingSignals[i], restore_echo_and_reraise, &previous_[i]);
        set_handler(SIGTSTP, suspend_with_echo, &previous_tstp_);
        if (::tcsetattr(fd, TCSAFLUSH, &g_quiet_termios) == 0) active_ = true;
    }
    ~EchoOff() {
        if (g_echo_fd < 0) return;
        ::tcsetattr(g_echo_fd, TCSAFLUSH, &g_saved_termios);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
        ::sigaction(SIGTSTP, &previous_tstp_, nullptr);
        g_echo_fd = -1;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return active_; }

private:
    struct sigaction previous_[std::size(kEndingSignals)] = {};
    struct sigaction previous_tstp_ = {};
    bool active_ = false;
};

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    std::vector<Utf8Character> characters;
    for_each_character(text, [&](const Utf8Character& ch) { characters.push_back(ch); });
    auto first = characters.begin(), last = characters.end();
    while (first != last && is_unicode_space(first->code_point)) ++first;
    while (last != first && is_unicode_space((last - 1)->code_point)) --last;
    if (first == last) return {};
    const char* begin = first->bytes.data();
    const char* end = (last - 1)->bytes.data() + (last - 1)->bytes.size();
    return std::string(begin, end);
}

Console::Console(std::istream& in, std::ostream& out, std::ostream& err, int in_fd,
                 std::optional<TerminalEncoding> encoding)
    : in_(in), out_(out), err_(err), in_fd_(in_fd), encoding_(std::move(encoding)) {}

void Console::write(std::ostream& stream, std::string_view text) {
    const std::string shown = encoding_ ? encoding_->to_terminal(text) : std::string(text);
    stream.write(shown.data(), static_cast<std::streamsize>(shown.size()));
    stream.flush();
}

void Console::plain(std::string_view text) {
    std::string line(text);
    line += '\n';
    write(out_, line);
}

void Console::green(std::string_view text) { plain("\x1b[32m" + std::string(text) + "\x1b[0m"); }

void Console::red(std::string_view text) {
    if (watcher_) watcher_->red_written(text);
    plain("\x1b[31m" + std::string(text) + "\x1b[0m");
}

void Console::error(std::string_view text) {
    if (watcher_) watcher_->error_written(text);
    std::string line(text);
    line += '\n';
    out_.flush();
    write(err_, line);
}

void Console::banner(int step, std::string_view text) {
    const std::string line = std::to_string(step) + ". " + std::string(text) + ", [" + std::to_string(step) + "/" +
                             std::string(process_len) + "]";
    if (watcher_) watcher_->banner_written(step);
    // The red of the last banner is no failure: written past the watcher's red lines.
    plain((step < kStepCount ? "\x1b[32m" : "\x1b[31m") + line + "\x1b[0m");
}

template <typename NextByte>
Answer Console::read_answer(NextByte next_byte) {
    // Room for the longest answer, a CR and one byte more, reserved before the first byte: the
    // line never moves while it grows, so no copy of a password is left behind in freed memory.
    std::string line;
    line.reserve(kMaxAnswerBytes + 2);
    const WipeOnExit wiped(line);
    for (;;) {
        const int c = next_byte();
        if (c == kTypeAgain) {
            line.clear();
            continue;
        }
        if (c == kInputEnded) {
            if (line.empty()) return std::unexpected(AnswerRefusal::input_ended);
            break;
        }
        if (c == '\n') break;
        // Refused as soon as it is too long (a CR may still follow), without reading the rest into memory.
        if (line.size() > kMaxAnswerBytes) return std::unexpected(AnswerRefusal::too_long);
        line.push_back(static_cast<char>(c));
    }
    return checked_answer(line);
}

Answer Console::checked_answer(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string converted;
    const WipeOnExit wiped(converted);
    if (encoding_) {
        auto from_terminal = encoding_->from_terminal(line);
        if (!from_terminal) return std::unexpected(AnswerRefusal::not_in_terminal_encoding);
        converted = *std::move(from_terminal);
        line = converted;
    } else if (!is_valid_utf8(line)) {
        // UTF-8 (and the C locale, shown as UTF-8): a byte read as U+FFFD would send or name
        // something other than what was typed.
        return std::unexpected(AnswerRefusal::not_in_terminal_encoding);
    }
    if (line.size() > kMaxAnswerBytes) return std::unexpected(AnswerRefusal::too_long);
    if (line.find('\0') != std::string_view::npos) return std::unexpected(AnswerRefusal::holds_nul);
    return trim_unicode_space(line);
}

int Console::next_stream_byte() {
    const int c = in_.get();
    return c == std::char_traits<char>::eof() ? kInputEnded : c;
}

// The terminal hands over one whole line per read in canonical mode. SIGTSTP stays blocked but
// while ppoll waits, so a suspension either came before the wait, and is seen before it starts,
// or interrupts it: either way the prompt is shown again rather than the read blocking unseen.
int Console::next_terminal_byte(std::string_view prompt) {
    for (;;) {
        if (g_resumed) {
            // The terminal dropped what was typed before the suspension.
            g_resumed = 0;
            write(out_, prompt);
            return kTypeAgain;
        }
        pollfd ready{in_fd_, POLLIN, 0};
        sigset_t waiting;
        ::sigprocmask(SIG_SETMASK, nullptr, &waiting);
        sigdelset(&waiting, SIGTSTP);
        const int polled = ::ppoll(&ready, 1, nullptr, &waiting);
        if (polled < 0) {
            if (errno == EINTR) continue;
            return kInputEnded;
        }
        char c = 0;
        const ssize_t n = ::read(in_fd_, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return kInputEnded;
        return static_cast<unsigned char>(c);
    }
}

Answer Console::ask(std::string_view prompt) {
    write(out_, prompt);
    return read_answer([this] { return next_stream_byte(); });
}

Answer Console::ask_hidden(std::string_view prompt) {
    write(out_, prompt);
    EchoOff echo_off(in_fd_);
    if (!echo_off.active()) return read_answer([this] { return next_stream_byte(); });
    const BlockedSuspension blocked;
    Answer answer = read_answer([this, prompt] { return next_terminal_byte(prompt); });
    // The operator's Enter was not echoed: end the prompt's line ourselves.
    write(out_, "\n");
    return answer;
}

Answer Console::accept(std::string_view given) { return checked_answer(given); }

bool Console::wait_for_enter(std::string_view prompt) {
    if (unattended_) return true;
    write(out_, prompt);
    // Whatever is typed is discarded unread, however long it is.
    for (bool any = false;; any = true) {
        const int c = in_.get();
        if (c == std::char_traits<char>::eof()) return any;
        if (c == '\n') return true;
    }
}

}  // namespace vmr
