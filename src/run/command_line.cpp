#include "run/command_line.hpp"

#include <getopt.h>

#include <string_view>

#include "base/byte_rate.hpp"
#include "base/visible_text.hpp"

namespace vmr {
namespace {

enum LongOnly { kRestore = 256, kDownloadFirst, kLimitRate };

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"config", required_argument, nullptr, 'c'},
    {"restore", required_argument, nullptr, kRestore},
    {"download-first", no_argument, nullptr, kDownloadFirst},
    {"limit-rate", required_argument, nullptr, kLimitRate},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

Result<CommandLine> parse_command_line(int argc, char* const argv[]) {
    CommandLine line;
    // getopt keeps its place in globals: start afresh, and keep its own messages off the
    // terminal, since the caller words the failure.
    optind = 0;
    opterr = 0;
    // "+": stop at the first argument that is no option instead of reordering argv; ":": a
    // missing value comes back as ':' rather than as an unknown option.
    for (;;) {
        // The word getopt is about to read from: an error is about it, whether or not getopt has
        // moved past it by then.
        const char* word = argv[optind > 0 ? optind : 1];
        const int option = ::getopt_long(argc, argv, "+:hVc:", kOptions, nullptr);
        if (option == -1) break;
        switch (option) {
            case 'h': line.help = true; break;
            case 'V': line.version = true; break;
            case 'c': line.config_path = optarg; break;
            case kRestore: line.restore_domain = optarg; break;
            case kDownloadFirst: line.download_first = true; break;
            case kLimitRate:
                line.limit_rate = parse_byte_rate(optarg);
                if (!line.limit_rate)
                    return fail("选项 --limit-rate 的值 " + visible_controls(optarg) +
                                " 不是速率：应为每秒字节数，可带 K、M 或 G 后缀（按 1024 计）");
                break;
            case ':': return fail("选项 " + std::string(word) + " 需要一个值");
            default: {
                const std::string_view given(word);
                if (given.starts_with("--")) {
                    // getopt reports "--help=x" by the short option it stands for.
                    const auto equals = given.find('=');
                    if (equals != std::string_view::npos) {
                        const std::string_view name = given.substr(2, equals - 2);
                        for (const struct option& known : kOptions)
                            if (known.name && known.has_arg == no_argument && name == known.name)
                                return fail("选项 --" + std::string(name) + " 不接受值");
                    }
                    return fail("未知选项 " + std::string(given));
                }
                // A byte of a character beyond ASCII is no option letter: the word says what was typed.
                const bool ascii = optopt > 0 && optopt < 128;
                return fail("未知选项 " + (ascii ? std::string("-") + static_cast<char>(optopt) : std::string(given)));
            }
        }
    }
    if (optind < argc) return fail("多余的参数 " + std::string(argv[optind]));
    return line;
}

std::string usage_text(std::string_view program) {
    const std::string name(program);
    return "用法：" + name + " [-c 配置文件] [--download-first] [--limit-rate 速率]\n"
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
           "      --restore 虚拟机名 将已关闭的虚拟机恢复到重装前移开的原始磁盘文件（<磁盘路径>.old）并启动它\n"
           "  -h, --help            显示此帮助并退出\n"
           "  -V, --version         显示版本并退出\n";
}

}  // namespace vmr
