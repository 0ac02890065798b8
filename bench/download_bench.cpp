// Runs the tool's download or checksum once, as the run sequence would, for bench/download-bench.
//   download_bench download HOST PORT CA_FILE USER REMOTE_NAME LOCAL_PATH   (password on standard input)
//   download_bench md5 PATH
// Progress lines go to standard output as in the tool; the exit status says whether it worked.
#include <csignal>
#include <iostream>
#include <string>

#include "run/console.hpp"
#include "run/settings.hpp"
#include "transfer/download.hpp"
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
    if (mode != "download" || argc != 8) {
        std::cerr << "usage: download_bench download HOST PORT CA_FILE USER REMOTE_NAME LOCAL_PATH < password\n"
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
    return vmr::download_file_from_ftp(console, settings, settings.remote_dir, argv[5], password, argv[6], argv[7])
               ? 0
               : 1;
}
