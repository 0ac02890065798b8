// Runs the tool's steps 5 and 6 or its checksum once, as the run sequence would, for
// bench/download-bench.
//   download_bench steps [--limit-rate RATE] [--dense] HOST PORT CA_FILE USER REMOTE_NAME LOCAL_PATH
//       (password on standard input; the options as download_rate_limit and sparse_download = false)
//   download_bench md5 PATH
// `steps` downloads through the run's own operations and takes the checksum of the disk path as
// step 6 does, which it prints; progress lines go to standard output as in the tool. The exit status
// says whether both worked.
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_rate.hpp"
#include "base/clock.hpp"
#include "base/file_md5.hpp"
#include "run/console.hpp"
#include "run/real_operations.hpp"
#include "run/settings.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    vmr::RunSettings settings;
    // The options sit between the mode and the arguments, so that a build without them is called
    // the same way with none.
    std::vector<char*> args(argv, argv + argc);
    while (mode == "steps" && args.size() > 2 && std::string_view(args[2]).starts_with("--")) {
        const std::string_view option = args[2];
        if (option == "--dense") {
            settings.sparse_download = false;
            args.erase(args.begin() + 2);
        } else if (option == "--limit-rate" && args.size() > 3 && vmr::parse_byte_rate(args[3])) {
            settings.download_rate_limit = *vmr::parse_byte_rate(args[3]);
            args.erase(args.begin() + 2, args.begin() + 4);
        } else {
            args.clear();  // the usage
        }
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    if (mode == "md5" && argc == 3) {
        const auto digest = vmr::calculate_md5(argv[2]);
        if (!digest) return 1;
        std::cout << *digest << '\n';
        return 0;
    }
    if (mode != "steps" || argc != 8) {
        std::cerr << "usage: download_bench steps [--limit-rate RATE] [--dense] HOST PORT CA_FILE USER REMOTE_NAME "
                     "LOCAL_PATH < password\n"
                     "       download_bench md5 PATH\n";
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);

    settings.ftp_server = argv[2];
    settings.ftp_port = std::stoi(argv[3]);
    settings.ftp_ca_file = argv[4];
    settings.remote_dir = "/";
    vmr::Console console(std::cin, std::cout, std::cerr);
    vmr::SystemClock clock;
    vmr::RealOperations operations(settings, console, clock);
    const std::string disk = argv[7];
    const auto end = operations.download_file_from_ftp(argv[5], password, argv[6], disk, {});
    if (end && !end->transfer) console.plain("下载文件失败: " + end->transfer.error().message);
    // As step 6 takes it: the digest computed on the way, or the file read again.
    const auto digest = end && end->md5 ? *end->md5 : operations.calculate_md5(disk);
    if (!digest) return 1;
    std::cout << "md5 " << *digest << '\n';
    return end ? 0 : 1;
}
