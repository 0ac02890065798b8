#pragma once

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

// Asks the four questions in order. An answer that cannot be used as typed, or input that ended,
// stops the run with its red line before anything is touched.
Result<Answers> ask_answers(Console& console);

// The red line of a run that stops because standard input ended where an answer or an Enter was
// awaited: going on without it would act on a guess.
inline constexpr std::string_view kInputEndedLine = "输入已结束，退出程序。";

}  // namespace vmr
