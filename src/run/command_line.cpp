/*
 * Turns argv into a CommandLine and builds the help text. The table gives each long option a code,
 * read_options passes that code and its value to a lambda that stores them, and the checks that
 * need the whole line wait until reading has ended. They run in order: a malformed option, then a
 * bad rate, then a clash with --restore. The first that applies is returned, so the operator sees
 * one reason at a time.
 */
#include "run/command_line.hpp"

#include <string_view>
#include <utility>

#include "base/option_reader.hpp"

#include "base/byte_rate.hpp"
#include "base/visible_text.hpp"

namespace vmr {
namespace {

// Codes start at 256, above what an unsigned char holds, so none can equal 'h', 'V' or 'c' in the
// switch that handles both.
enum LongOnly { kRestore = 256, kDownloadFirst, kDomain, kTemplate, kFtpUser, kFtpPasswordFile, kCheck, kRecord, kLimitRate };

// An entry with a letter shares that letter's case, so -c and --config are one option. The
// required_argument entries are those whose cases use the value. The all-zero entry ends the
// table, as getopt_long expects.
constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"config", required_argument, nullptr, 'c'},
    {"restore", required_argument, nullptr, kRestore},
    {"download-first", no_argument, nullptr, kDownloadFirst},
    {"domain", required_argument, nullptr, kDomain},
    {"template", required_argument, nullptr, kTemplate},
    {"ftp-user", required_argument, nullptr, kFtpUser},
    {"ftp-password-file", required_argument, nullptr, kFtpPasswordFile},
    {"check", no_argument, nullptr, kCheck},
    {"record", required_argument, nullptr, kRecord},
    {"limit-rate", required_argument, nullptr, kLimitRate},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

Result<CommandLine> parse_command_line(int argc, char* const argv[]) {
    CommandLine line;
    // The lambda returns nothing, so a refused rate is kept here until reading ends. A later good
    // rate does not clear it.
    std::optional<std::string> not_a_rate;
    const auto problem = read_options(argc, argv, "hVc:", kOptions, [&](int option, const char* value) {
        // Help and version are just noted: a mistake elsewhere on the line still fails. Of two -c
        // options, the last one counts.
        switch (option) {
            case 'h': line.help = true; break;
            case 'V': line.version = true; break;
            case 'c': line.config_path = value; break;
            case kRestore: line.restore_domain = value; break;
            case kDownloadFirst: line.download_first = true; break;
            case kDomain: line.answers.vm_name = value; break;
            case kTemplate: line.answers.template_file = value; break;
            case kFtpUser: line.answers.ftp_user = value; break;
            case kFtpPasswordFile: line.answers.ftp_password_file = value; break;
            case kCheck: line.check = true; break;
            case kRecord: line.record_path = value; break;
            case kLimitRate:
                line.limit_rate = parse_byte_rate(value);
                // Tests for an absent result, not for zero: a rate parsed as 0 is kept.
                if (!line.limit_rate) not_a_rate = value;
                break;
        }
    });
    if (problem) {
        switch (problem->kind) {
            case OptionProblem::Kind::missing_value: return fail("选项 " + problem->word + " 需要一个值");
            case OptionProblem::Kind::takes_no_value: return fail("选项 " + problem->word + " 不接受值");
            case OptionProblem::Kind::stray_argument: return fail("多余的参数 " + problem->word);
            // Falls out to the unknown-option message after the switch.
            case OptionProblem::Kind::unknown: break;
        }
        return fail("未知选项 " + problem->word);
    }
    if (not_a_rate)
        return fail("选项 --limit-rate 的值 " + visible_controls(*not_a_rate) +
                    " 不是速率：应为每秒字节数，可带 K、M 或 G 后缀（按 1024 计）");
    // The restore asks nothing and has no steps to check or record.
    if (line.restore_domain) {
        const GivenAnswers& given = line.answers;
        // CTAD decays each literal to const char*, so names of different lengths still form one
        // list type. The list's order decides which clash is named: --restore a --check --domain b
        // reports --domain.
        for (const auto& [used, name] : {std::pair{given.vm_name.has_value(), "--domain"},
                                         std::pair{given.template_file.has_value(), "--template"},
                                         std::pair{given.ftp_user.has_value(), "--ftp-user"},
                                         std::pair{given.ftp_password_file.has_value(), "--ftp-password-file"},
                                         std::pair{line.check, "--check"},
                                         std::pair{line.record_path.has_value(), "--record"}})
            if (used) return fail("选项 --restore 不能与 " + std::string(name) + " 同用");
    }
    return line;
}

std::string usage_text(std::string_view program) {
    const std::string name(program);
    // "用法：" fills six columns, hence the six spaces on later lines; the padding of name.size()
    // then lines the options up under the first line's. It counts bytes, so this holds for an
    // ASCII name.
    return "用法：" + name + " [-c 配置文件] [--download-first] [--check] [--record 文件] [--limit-rate 速率]\n"
           "      " + std::string(name.size(), ' ') + " [--domain 虚拟机名] [--template 模板名] [--ftp-user 用户名]\n"
           "      " + std::string(name.size(), ' ') + " [--ftp-password-file 文件]\n"
           "      " + name + " [-c 配置文件] --restore 虚拟机名\n"
           "\n"
           "不带参数时，以交互方式重装一台虚拟机：询问虚拟机名、模板名、FTP 用户名和密码。\n"
           "\n"
           "  -c, --config 文件     使用此配置文件（默认为环境变量 VM_REIMAGE_CONFIG 指定的文件，\n"
           "                        或 /etc/vm-reimage/config.toml）\n"
           "      --download-first  虚拟机运行期间先下载并校验新镜像，只在替换磁盘文件时关闭虚拟机\n"
           "                        （优先于配置项 download_first）\n"
           "      --limit-rate 速率 下载速率上限，每秒字节数，可带 K、M 或 G 后缀（按 1024 计），0 为不限\n"
           "                        （优先于配置项 download_rate_limit）\n"
           "      --domain 虚拟机名 不再询问虚拟机名\n"
           "      --template 模板名 不再询问克隆模板名\n"
           "      --ftp-user 用户名 不再询问 FTP 用户名\n"
           "      --ftp-password-file 文件\n"
           "                        从此文件的第一行读取 FTP 密码（普通文件，至多 1024 字节，应为 chmod 600）；\n"
           "                        未给出此选项而给出了上面三个选项时，密码为标准输入的第一行。\n"
           "                        四个回答都已给出时不提问，结束时也不等待回车\n"
           "      --check           只做关机之前的一切（锁定、FTP 登录、获取 MD5 值、检查磁盘和下载），\n"
           "                        然后报告能否重装并退出，不关闭虚拟机、不改动其文件；\n"
           "                        服务仍会计算模板的 MD5 值并创建软链接\n"
           "      --record 文件     把本次运行的记录以 JSON Lines 追加到此文件（见 vm-reimage(8)）\n"
           "      --restore 虚拟机名 将已关闭的虚拟机恢复到重装前移开的原始磁盘文件（<磁盘路径>.old）并启动它\n"
           "  -h, --help            显示此帮助并退出\n"
           "  -V, --version         显示版本并退出\n";
}

}  // namespace vmr
