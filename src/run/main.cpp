// vm-reimage: re-images one libvirt domain from a disk template on an FTPS server.

#include <clocale>
#include <csignal>
#include <iostream>

#include "base/clock.hpp"
#include "base/no_core_dumps.hpp"
#include "run/clone_run.hpp"
#include "run/console.hpp"
#include "run/real_operations.hpp"
#include "run/settings.hpp"

int main() {
    // The FTP and service passwords live in this process's memory: no core file may carry them.
    vmr::forbid_core_dumps();
    // A peer that closes a connection must give an error to handle, not a signal that kills the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::setlocale(LC_ALL, "");

    const std::string path = vmr::settings_path_from_environment();
    const auto loaded = vmr::load_settings(path);
    if (!loaded) {
        std::cerr << loaded.error().message << '\n';
        return 1;
    }
    if (!loaded->warning.empty()) std::cerr << loaded->warning << '\n';

    vmr::Console console(std::cin, std::cout, std::cerr, 0);
    vmr::SystemClock clock;
    vmr::RealOperations ops(loaded->settings, console, clock);
    return vmr::run_clone(loaded->settings, console, ops, clock);
}
