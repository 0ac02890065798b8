#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <iostream>
#include <string>

#include "base/no_core_dumps.hpp"
#include "service/admission/recent_logins.hpp"
#include "service/digests/digest_pool.hpp"
#include "service/digests/digest_store.hpp"
#include "service/http/http_limits.hpp"
#include "service/links/link_maker.hpp"
#include "service/service_command_line.hpp"
#include "service/service_log.hpp"
#include "service/service_server.hpp"
#include "service/service_settings.hpp"

using namespace vmr::service;

namespace {

int stop_with(const std::string& message) {
    std::cerr << "vm-reimage-service: " << message << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    const auto command_line = parse_service_command_line(argc, argv);
    if (!command_line) {
        // Usage errors exit with 2, as programs usually do; 1 stays the status of a start that failed.
        std::cerr << "vm-reimage-service: " << command_line.error().message << "\n"
                  << "Try vm-reimage-service --help.\n";
        return 2;
    }
    if (command_line->help) {
        std::cout << service_usage_text();
        return 0;
    }
    if (command_line->version) {
        std::cout << "vm-reimage-service " VMR_VERSION "\n";
        return 0;
    }

    // Request headers carry a password in passing.
    vmr::forbid_core_dumps();
    // Every open connection is a descriptor; the connection limit follows what is allowed here.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::signal(SIGPIPE, SIG_IGN);

    const std::string path = command_line->config_path.value_or(service_settings_path_from_environment());
    auto loaded = load_service_settings(path);
    if (!loaded) return stop_with(loaded.error().message);
    const ServiceSettings settings = *loaded;

    LinkMaker links(settings.link_dir, settings.templates_dir);
    if (!links.ok())
        return stop_with("settings file " + path + ": key 'link_dir': " + settings.link_dir + " cannot be opened");

    DigestStore store(settings.state_file);
    if (auto loaded_state = store.load(); !loaded_state) {
        if (loaded_state.error().fatal)
            return stop_with("settings file " + path + ": key 'state_file': " + loaded_state.error().message);
        log_line("warning: " + loaded_state.error().message);
    }

    RecentLogins recent_logins(settings.recent_logins_file, limits::kRecentLoginsRemembered, limits::kRecentLoginKept);
    if (auto loaded_hosts = recent_logins.load(RecentLogins::Clock::now(), RecentLogins::WallClock::now()); !loaded_hosts) {
        const std::string what = "trusted hosts file " + settings.recent_logins_file + " " + loaded_hosts.error().message;
        if (loaded_hosts.error().fatal) return stop_with("settings file " + path + ": key 'state_file': " + what);
        log_line("warning: " + what + "; every host is a stranger until it logs in");
    }

    ServiceMetrics metrics;
    DigestPool pool(store, settings.templates_dir, settings.workers, metrics);
    ServiceServer server(settings, settings.templates_dir, pool, links, recent_logins, metrics);
    if (auto bound = server.bind(); !bound) return stop_with("settings file " + path + ": " + bound.error().message);
    // Only now: a second instance started by mistake fails above, before it touches the first one's files.
    links.remove_leftovers();
    store.remove_leftovers();
    recent_logins.remove_leftovers();

    log_line("listening on https://" + settings.listen_address + ":" + std::to_string(settings.listen_port) + " with " +
             std::to_string(settings.workers) + " digest workers, " + std::to_string(recent_logins.size()) +
             " trusted hosts" + (settings.allowed_networks.empty() ? "" : ", from the allowed networks only"));
    if (!settings.metrics_listen.empty()) log_line("metrics on http://" + settings.metrics_listen + "/metrics");
    // Under systemd (Type=notify) the start succeeds only now; a bad setting or a taken port
    // above fails it. Outside systemd this does nothing.
    sd_notify(0, "READY=1");
    server.run();
    sd_notify(0, "STOPPING=1");

    pool.shutdown();
    log_line("stopped");
    return 0;
}
