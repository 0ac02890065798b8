#include "run/answers.hpp"

#include <utility>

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

}  // namespace

Result<Answers> ask_answers(Console& console) {
    auto vm_name = console.ask("请输入虚拟机的名字: [例如 vps_123]:");
    if (!vm_name) return fail(refusal_line(vm_name.error()));
    auto template_file = console.ask("请输入克隆模板的名字: [例如 vps_123.qcow2]: ");
    if (!template_file) return fail(refusal_line(template_file.error()));
    auto ftp_user = console.ask("请输入 FTP 用户名: [例如 xxx]: ");
    if (!ftp_user) return fail(refusal_line(ftp_user.error()));
    auto ftp_password = console.ask_hidden("请输入 FTP 密码: [例如 xxx]: ");
    if (!ftp_password) return fail(refusal_line(ftp_password.error()));
    // A short password is copied, not moved, out of the answer: what the copy leaves here is
    // overwritten. Built in place, the answers themselves are never moved again.
    const WipeOnExit wipe_typed(*ftp_password);
    return Result<Answers>(std::in_place, std::move(*vm_name), std::move(*template_file), std::move(*ftp_user),
                           std::move(*ftp_password));
}

}  // namespace vmr
