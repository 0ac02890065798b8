#pragma once

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/line_output.hpp"
#include "base/visible_text.hpp"
#include "run/terminal_encoding.hpp"

namespace vmr {

// An absent value inside a message is shown as this word.
inline constexpr std::string_view kNone = "None";

// Text that came from outside the program (answers, the domain's description, a peer) goes to a
// root terminal with its controls shown, not obeyed; an absent one (an empty optional, a failed
// Result) as kNone.
template <typename MaybeText>
std::string shown_or_none(const MaybeText& text) {
    return text ? visible_controls(*text) : std::string(kNone);
}

// Removes every Unicode white-space character (U+3000 included) from both ends of a UTF-8 text.
std::string trim_unicode_space(std::string_view text);

// Why an answer could not be had. An answer longer than kMaxAnswerBytes or holding a NUL byte is
// refused whole: a name cut at its NUL would act on another domain than the banners show. So is
// one that is not valid text in the terminal's encoding: a guess at what was meant could name
// another domain or template.
enum class AnswerRefusal { input_ended, too_long, holds_nul, not_in_terminal_encoding };
using Answer = std::expected<std::string, AnswerRefusal>;

// Far above any domain name, file name or password, far below what would burden the host.
inline constexpr std::size_t kMaxAnswerBytes = 4096;

// Hears what the run tells the operator, as it is written: where each numbered step begins, and
// the red and error lines that say why a run stops. Texts are UTF-8, without colours.
class ConsoleWatcher {
public:
    virtual ~ConsoleWatcher() = default;
    virtual void banner_written(int step) = 0;
    virtual void red_written(std::string_view text) = 0;
    virtual void error_written(std::string_view text) = 0;
};

// The operator's terminal: the four kinds of line, the step banner and the three ways of reading.
// Every line is written and flushed as one piece, so progress lines cost one write each. Texts are
// UTF-8 inside; with an `encoding`, the terminal gets and gives its own.
class Console final : public LineOutput {
public:
    // in_fd is the descriptor behind `in`, used to switch echo off for hidden answers.
    Console(std::istream& in, std::ostream& out, std::ostream& err, int in_fd = -1,
            std::optional<TerminalEncoding> encoding = std::nullopt);

    void plain(std::string_view text) override;
    void green(std::string_view text);
    void red(std::string_view text);
    void error(std::string_view text) override;  // standard error, uncoloured

    // "k. text, [k/10]": green for steps 1 to 9, red for the last one.
    void banner(int step, std::string_view text);

    Answer ask(std::string_view prompt);
    // On a terminal, a suspension (Ctrl-Z) gives the terminal back with echo on, and the
    // continuation turns echo off again and shows the prompt anew.
    Answer ask_hidden(std::string_view prompt);
    // False when standard input has ended.
    bool wait_for_enter(std::string_view prompt);
    // An answer given otherwise than typed (on the command line, in a file), judged as a typed one.
    Answer accept(std::string_view given);

    // Nobody waits at the terminal: wait_for_enter returns at once and writes no prompt.
    void set_unattended() { unattended_ = true; }
    // `watcher` (nothing: none) hears every banner, red line and error line from now on.
    void watch(ConsoleWatcher* watcher) { watcher_ = watcher; }

private:
    // Writes and flushes the text in the terminal's encoding.
    void write(std::ostream& stream, std::string_view text);
    // What the byte sources give read_answer besides a byte.
    static constexpr int kInputEnded = -1;
    static constexpr int kTypeAgain = -2;  // the prompt was shown anew: drop what came before

    // The one way an answer is read, from whichever source: bounded, and in a buffer that is
    // wiped afterwards and never moves while it holds the text.
    template <typename NextByte>
    Answer read_answer(NextByte next_byte);
    int next_stream_byte();
    int next_terminal_byte(std::string_view prompt);
    // What a finished line holds, judged once for every way of reading.
    Answer checked_answer(std::string_view line);

    std::istream& in_;
    std::ostream& out_;
    std::ostream& err_;
    int in_fd_;
    std::optional<TerminalEncoding> encoding_;
    bool unattended_ = false;
    ConsoleWatcher* watcher_ = nullptr;
};

// The number of steps, as every banner's progress mark shows it.
inline constexpr std::string_view process_len = "10";

// The same number to count with, read from the mark so that the two cannot disagree.
constexpr int step_count_of(std::string_view mark) {
    int count = 0;
    for (const char digit : mark) count = count * 10 + (digit - '0');
    return count;
}
inline constexpr int kStepCount = step_count_of(process_len);

}  // namespace vmr
