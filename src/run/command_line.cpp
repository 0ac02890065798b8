#include "run/command_line.hpp"

#include <string_view>

#include "base/option_reader.hpp"

namespace vmr {
namespace {

enum LongOnly { kRestore = 256, kDownloadFirst };

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"config", required_argument, nullptr, 'c'},
    {"restore", required_argument, nullptr, kRestore},
    {"download-first", no_argument, nullptr, kDownloadFirst},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

Result<CommandLine> parse_command_line(int argc, char* const argv[]) {
    CommandLine line;
    const auto problem = read_options(argc, argv, "hVc:", kOptions, [&line](int option, const char* value) {
        switch (option) {
            case 'h': line.help = true; break;
            case 'V': line.version = true; break;
            case 'c': line.config_path = value; break;
            case kRestore: line.restore_domain = value; break;
            case kDownloadFirst: line.download_first = true; break;
        }
    });
    if (!problem) return line;
    switch (problem->kind) {
        case OptionProblem::Kind::missing_value: return fail("选项 " + problem->word + " 需要一个值");
        case OptionProblem::Kind::takes_no_value: return fail("选项 " + problem->word + " 不接受值");
        case OptionProblem::Kind::stray_argument: return fail("多余的参数 " + problem->word);
        case OptionProblem::Kind::unknown: break;
    }
    return fail("未知选项 " + problem->word);
}

std::string usage_text(std::string_view program) {
    const std::string name(program);
    return "用法：" + name + " [-c 配置文件] [--download-first]\n"
           "      " + name + " [-c 配置文件] --restore 虚拟机名\n"
           "\n"
           "不带参数时，以交互方式重装一台虚拟机：询问虚拟机名、模板名、FTP 用户名和密码。\n"
           "\n"
           "  -c, --config 文件     使用此配置文件（默认为环境变量 VM_REIMAGE_CONFIG 指定的文件，\n"
           "                        或 /etc/vm-reimage/config.toml）\n"
           "      --download-first  虚拟机运行期间先下载并校验新镜像，只在替换磁盘文件时关闭虚拟机\n"
           "                        （优先于配置项 download_first）\n"
           "      --restore 虚拟机名 将已关闭的虚拟机恢复到重装前移开的原始磁盘文件（<磁盘路径>.old）并启动它\n"
           "  -h, --help            显示此帮助并退出\n"
           "  -V, --version         显示版本并退出\n";
}

}  // namespace vmr
