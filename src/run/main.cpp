// vm-reimage: re-images one libvirt domain from a disk template on an FTPS server.

#include <sys/prctl.h>
#include <sys/resource.h>

#include <clocale>
#include <csignal>
#include <iostream>
#include <variant>

#include "run/clock.hpp"
#include "run/clone_run.hpp"
#include "run/console.hpp"
#include "run/real_operations.hpp"
#include "run/settings.hpp"

int main() {
    // The FTP and service passwords live in this process's memory: no core file may carry them.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A peer that closes a connection must give an error to handle, not a signal that kills the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::setlocale(LC_ALL, "");

    const std::string path = vmr::settings_path_from_environment();
    auto loaded = vmr::load_settings(path);
    if (auto* error = std::get_if<vmr::SettingsError>(&loaded)) {
        std::cerr << error->message << '\n';
        return 1;
    }
    auto& ok = std::get<vmr::LoadedSettings>(loaded);
    if (!ok.warning.empty()) std::cerr << ok.warning << '\n';

    vmr::Console console(std::cin, std::cout, std::cerr, 0);
    vmr::SystemClock clock;
    vmr::RealOperations ops(ok.settings, console, clock);
    try {
        return vmr::run_clone(ok.settings, console, ops, clock);
    } catch (const vmr::ToolExit& exit) {
        return exit.status;
    }
}
