// vm-reimage: re-images one libvirt domain from a disk template on an FTPS server, or puts a
// domain back on the image that a re-image set aside.

#include <clocale>
#include <csignal>
#include <iostream>
#include <memory>

#include "base/clock.hpp"
#include "base/no_core_dumps.hpp"
#include "base/visible_text.hpp"
#include "run/clone_run.hpp"
#include "run/command_line.hpp"
#include "run/console.hpp"
#include "run/real_operations.hpp"
#include "run/restore_run.hpp"
#include "run/run_record.hpp"
#include "run/settings.hpp"

int main(int argc, char* argv[]) {
    // The FTP and service passwords live in this process's memory: no core file may carry them.
    vmr::forbid_core_dumps();
    // A peer that closes a connection must give an error to handle, not a signal that kills the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::setlocale(LC_ALL, "");

    const auto command_line = vmr::parse_command_line(argc, argv);
    if (!command_line) {
        // Usage errors exit with 2, as tools usually do; 1 stays the status of a run that stopped.
        std::cerr << "vm-reimage: " << vmr::visible_controls(command_line.error().message) << '\n'
                  << "请使用 vm-reimage --help 查看用法。\n";
        return 2;
    }
    if (command_line->help) {
        std::cout << vmr::usage_text("vm-reimage");
        return 0;
    }
    if (command_line->version) {
        std::cout << "vm-reimage " VMR_VERSION "\n";
        return 0;
    }

    vmr::Console console(std::cin, std::cout, std::cerr, 0, vmr::TerminalEncoding::of_locale());
    vmr::SystemClock clock;

    // The record is opened before anything else is done, so that a run it could not account for
    // never starts.
    std::unique_ptr<vmr::RunRecord> record;
    if (const auto& record_path = command_line->record_path) {
        using Mode = vmr::RunRecord::Mode;
        const Mode mode = command_line->check ? Mode::check : command_line->download_first ? Mode::download_first : Mode::ten_steps;
        auto opened = vmr::RunRecord::open(*record_path, VMR_VERSION, mode, clock);
        if (!opened) {
            console.red("无法打开运行记录文件 " + vmr::visible_controls(*record_path) + "：" +
                        vmr::visible_controls(opened.error().message) + "，退出程序。");
            return 1;
        }
        record = std::move(*opened);
        console.watch(record.get());
    }
    // The run's own status stands whatever becomes of its record: what it did to the domain is
    // done. A record that could not be written to the end has no end line and says so in red.
    const auto finished = [&](int status) {
        if (!record) return status;
        const auto written = record->finish(status);
        console.watch(nullptr);
        if (!written)
            console.red("无法写入运行记录文件 " + vmr::visible_controls(*command_line->record_path) + "：" +
                        vmr::visible_controls(written.error().message));
        return status;
    };

    const std::string path = command_line->config_path.value_or(vmr::settings_path_from_environment());
    auto loaded = vmr::load_settings(path);
    if (!loaded) {
        console.error(loaded.error().message);
        return finished(1);
    }
    if (!loaded->warning.empty()) std::cerr << loaded->warning << '\n';
    if (command_line->download_first) loaded->settings.download_first = true;
    if (command_line->limit_rate) loaded->settings.download_rate_limit = *command_line->limit_rate;

    vmr::RealOperations ops(loaded->settings, console, clock);
    if (command_line->restore_domain) return vmr::run_restore(*command_line->restore_domain, console, ops);
    const vmr::CloneOptions options{
        .answers = command_line->answers, .check_only = command_line->check, .observer = record.get()};
    return finished(vmr::run_clone(loaded->settings, console, ops, clock, options));
}
