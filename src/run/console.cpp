#include "run/console.hpp"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <istream>
#include <ostream>
#include <vector>

#include "base/utf8.hpp"

namespace vmr {
namespace {

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Byte offsets at which the code points of `text` start, and the end, as decode_utf8 reads it.
std::vector<size_t> code_point_starts(std::string_view text) {
    std::vector<size_t> starts;
    for (size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        size_t length = 0;
        decode_first(text.substr(pos), length);
        pos += length;
    }
    starts.push_back(text.size());
    return starts;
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
    const std::vector<size_t> starts = code_point_starts(text);
    const auto is_space_at = [&](size_t i) {
        size_t length = 0;
        return is_unicode_space(decode_first(text.substr(starts[i]), length));
    };
    size_t first = 0, last = starts.size() - 1;  // code points [first, last)
    while (first < last && is_space_at(first)) ++first;
    while (last > first && is_space_at(last - 1)) --last;
    return std::string(text.substr(starts[first], starts[last] - starts[first]));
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
                             std::string(process_len) + "]";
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
