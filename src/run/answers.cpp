#include "run/answers.hpp"

#include <sys/stat.h>

#include <utility>

#include "base/small_file.hpp"
#include "base/wipe_on_exit.hpp"

namespace vmr {
namespace {

std::string refusal_line(AnswerRefusal why) {
    switch (why) {
        case AnswerRefusal::input_ended:
            return std::string(kInputEndedLine);
        case AnswerRefusal::too_long:
            return "输入过长（超过 " + std::to_string(kMaxAnswerBytes) + " 字节），退出程序。";
        case AnswerRefusal::holds_nul:
            return "输入中含有空字符 (NUL)，退出程序。";
        case AnswerRefusal::not_in_terminal_encoding:
            return "输入不是终端字符编码的有效文字，退出程序。";
    }
    return std::string(kInputEndedLine);
}

// The given answer, judged as typed, or the question asked.
Answer given_or_asked(Console& console, const std::optional<std::string>& given, std::string_view prompt) {
    return given ? console.accept(*given) : console.ask(prompt);
}

// The password handed on as a copy, and the answer it came in wiped: a short text moved would
// leave its bytes behind.
Result<std::string> judged_password(Answer answer) {
    if (!answer) return fail(refusal_line(answer.error()));
    const WipeOnExit wipe_answer(*answer);
    return Result<std::string>(std::in_place, *answer);
}

// The first line of the file, judged as a typed password. Every buffer that held the file's bytes
// is wiped here.
Result<std::string> password_from_file(Console& console, const std::string& path) {
    const std::string shown = visible_controls(path);
    auto file = read_small_file(path, kMaxPasswordFileBytes, SymbolicLinks::follow);
    if (!file) return fail("无法读取 FTP 密码文件 " + shown + "：" + visible_controls(file.error().message) + "，退出程序。");
    const WipeOnExit wipe_file(file->contents);
    switch (file->found) {
        case SmallFile::Found::contents: break;
        case SmallFile::Found::nothing: return fail("FTP 密码文件 " + shown + " 不存在，退出程序。");
        case SmallFile::Found::too_large:
            return fail("FTP 密码文件 " + shown + " 超过 " + std::to_string(kMaxPasswordFileBytes) + " 字节，退出程序。");
        case SmallFile::Found::symbolic_link:
        case SmallFile::Found::not_regular_file: return fail("FTP 密码文件 " + shown + " 不是普通文件，退出程序。");
    }
    // A password others can read is no secret any more; the run still goes on with it.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        console.plain("警告：FTP 密码文件 " + shown + " 可被其他用户读取，请运行：chmod 600 " + shown);
    const std::string_view text(file->contents);
    return judged_password(console.accept(text.substr(0, text.find('\n'))));
}

}  // namespace

Result<Answers> ask_answers(Console& console, const GivenAnswers& given) {
    auto vm_name = given_or_asked(console, given.vm_name, "请输入虚拟机的名字: [例如 vps_123]:");
    if (!vm_name) return fail(refusal_line(vm_name.error()));
    auto template_file = given_or_asked(console, given.template_file, "请输入克隆模板的名字: [例如 vps_123.qcow2]: ");
    if (!template_file) return fail(refusal_line(template_file.error()));
    auto ftp_user = given_or_asked(console, given.ftp_user, "请输入 FTP 用户名: [例如 xxx]: ");
    if (!ftp_user) return fail(refusal_line(ftp_user.error()));
    // Unattended without a file, the password is the first line of standard input, read without a prompt.
    auto ftp_password = given.ftp_password_file
                            ? password_from_file(console, *given.ftp_password_file)
                            : judged_password(console.ask_hidden(given.unattended() ? "" : "请输入 FTP 密码: [例如 xxx]: "));
    if (!ftp_password) return std::unexpected(ftp_password.error());
    // A short password is copied, not moved, out of the answer: what the copy leaves here is
    // overwritten. Built in place, the answers themselves are never moved again.
    const WipeOnExit wipe_typed(*ftp_password);
    return Result<Answers>(std::in_place, std::move(*vm_name), std::move(*template_file), std::move(*ftp_user),
                           std::move(*ftp_password));
}

}  // namespace vmr
