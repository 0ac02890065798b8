#include "run/console.hpp"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <istream>
#include <ostream>

namespace vmr {
namespace {

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one UTF-8 sequence at text[pos]; a byte that starts no valid sequence counts as itself.
char32_t decode_at(std::string_view text, size_t pos, size_t& length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n <= 1 || pos + n > text.size()) {
        length = 1;
        return n == 1 ? lead : 0xFFFD;
    }
    char32_t c = lead & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    length = n;
    return c;
}

// Where the last code point of text[0, end) begins.
size_t previous_start(std::string_view text, size_t end) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t length = 0;
    decode_at(text, start, length);
    return start + length == end ? start : end - 1;
}

// Echo is restored whatever ends the hidden read, an interrupt from the keyboard included.
struct termios g_saved_termios;
int g_echo_fd = -1;

void restore_echo_and_reraise(int signo) {
    if (g_echo_fd >= 0) ::tcsetattr(g_echo_fd, TCSAFLUSH, &g_saved_termios);
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

class EchoOff {
public:
    explicit EchoOff(int fd) {
        if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &g_saved_termios) != 0) return;
        struct termios quiet = g_saved_termios;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_echo_fd = fd;
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) previous_[index(signo)] = std::signal(signo, restore_echo_and_reraise);
        if (::tcsetattr(fd, TCSAFLUSH, &quiet) == 0) active_ = true;
    }
    ~EchoOff() {
        if (g_echo_fd < 0) return;
        ::tcsetattr(g_echo_fd, TCSAFLUSH, &g_saved_termios);
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) std::signal(signo, previous_[index(signo)]);
        g_echo_fd = -1;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return active_; }

private:
    static int index(int signo) { return signo % 32; }
    void (*previous_[32])(int) = {};
    bool active_ = false;
};

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t length = 0;
        if (!is_unicode_space(decode_at(text, begin, length))) break;
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = previous_start(text, end);
        size_t length = 0;
        if (!is_unicode_space(decode_at(text, start, length))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

Console::Console(std::istream& in, std::ostream& out, std::ostream& err, int in_fd)
    : in_(in), out_(out), err_(err), in_fd_(in_fd) {}

void Console::plain(std::string_view text) {
    std::string line(text);
    line += '\n';
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
}

void Console::green(std::string_view text) { plain("\x1b[32m" + std::string(text) + "\x1b[0m"); }

void Console::red(std::string_view text) { plain("\x1b[31m" + std::string(text) + "\x1b[0m"); }

void Console::error(std::string_view text) {
    std::string line(text);
    line += '\n';
    out_.flush();
    err_.write(line.data(), static_cast<std::streamsize>(line.size()));
    err_.flush();
}

void Console::banner(int step, std::string_view text) {
    const std::string line = std::to_string(step) + ". " + std::string(text) + ", [" + std::to_string(step) + "/" +
                             std::string(kProcessLen) + "]";
    step < 10 ? green(line) : red(line);
}

std::optional<std::string> Console::read_line() {
    std::string line;
    if (!std::getline(in_, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> Console::ask(std::string_view prompt) {
    out_ << prompt << std::flush;
    auto line = read_line();
    if (!line) return std::nullopt;
    return trim_unicode_space(*line);
}

std::optional<std::string> Console::ask_hidden(std::string_view prompt) {
    out_ << prompt << std::flush;
    std::optional<std::string> line;
    {
        EchoOff echo_off(in_fd_);
        line = read_line();
        // The operator's Enter was not echoed: end the prompt's line ourselves.
        if (echo_off.active()) out_ << '\n' << std::flush;
    }
    if (!line) return std::nullopt;
    return trim_unicode_space(*line);
}

bool Console::wait_for_enter(std::string_view prompt) {
    out_ << prompt << std::flush;
    return read_line().has_value();
}

}  // namespace vmr
