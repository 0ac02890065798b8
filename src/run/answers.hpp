#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "run/console.hpp"

namespace vmr {

// The operator's four answers, as typed (trimmed). The password is wiped by whoever holds it.
struct Answers {
    std::string vm_name;
    std::string template_file;
    std::string ftp_user;
    std::string ftp_password;
};

// The answers given on the command line instead of typed. The password is never given itself:
// only the file that holds it.
struct GivenAnswers {
    std::optional<std::string> vm_name;
    std::optional<std::string> template_file;
    std::optional<std::string> ftp_user;
    std::optional<std::string> ftp_password_file;

    // No question is asked: the password comes from its file or, without one, from the first
    // line of standard input. Nobody is then expected at the terminal to press Enter either.
    bool unattended() const { return vm_name && template_file && ftp_user; }
};

// The four answers in order: each one given is judged as a typed one would be, each other one is
// asked. An answer that cannot be used, or input that ended, stops the run with its red line
// before anything is touched.
Result<Answers> ask_answers(Console& console, const GivenAnswers& given = {});

// The largest password file read.
inline constexpr std::size_t kMaxPasswordFileBytes = 1024;

// The red line of a run that stops because standard input ended where an answer or an Enter was
// awaited: going on without it would act on a guess.
inline constexpr std::string_view kInputEndedLine = "输入已结束，退出程序。";

}  // namespace vmr
