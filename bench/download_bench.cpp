// Runs the tool's steps 5 and 6 or its checksum once, as the run sequence would, for
// bench/download-bench.
//   download_bench steps HOST PORT CA_FILE USER REMOTE_NAME LOCAL_PATH   (password on standard input)
//   download_bench md5 PATH
// `steps` downloads through the run's own operations and then asks them for the checksum of the
// disk path, which it prints; progress lines go to standard output as in the tool. The exit status
// says whether both worked.
#include <csignal>
#include <iostream>
#include <string>

#include "base/clock.hpp"
#include "run/console.hpp"
#include "run/real_operations.hpp"
#include "run/settings.hpp"
#include "transfer/md5.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "md5" && argc == 3) {
        const auto digest = vmr::calculate_md5(argv[2]);
        if (!digest) return 1;
        std::cout << *digest << '\n';
        return 0;
    }
    if (mode != "steps" || argc != 8) {
        std::cerr << "usage: download_bench steps HOST PORT CA_FILE USER REMOTE_NAME LOCAL_PATH < password\n"
                     "       download_bench md5 PATH\n";
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);

    vmr::RunSettings settings;
    settings.ftp_server = argv[2];
    settings.ftp_port = std::stoi(argv[3]);
    settings.ftp_ca_file = argv[4];
    settings.remote_dir = "/";
    vmr::Console console(std::cin, std::cout, std::cerr);
    vmr::SystemClock clock;
    vmr::RealOperations operations(settings, console, clock);
    const std::string disk = argv[7];
    const bool downloaded = operations.download_file_from_ftp(argv[5], password, argv[6], disk, {}).has_value();
    const auto digest = operations.calculate_md5(disk);
    if (!digest) return 1;
    std::cout << "md5 " << *digest << '\n';
    return downloaded ? 0 : 1;
}
