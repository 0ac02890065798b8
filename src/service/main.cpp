#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "service/digest_pool.hpp"
#include "service/digest_store.hpp"
#include "service/link_maker.hpp"
#include "service/service_http.hpp"
#include "service/service_log.hpp"
#include "service/service_settings.hpp"

using namespace vmr::service;

namespace {

int fail(const std::string& message) {
    std::cerr << "vm-reimage-service: " << message << std::endl;
    return 1;
}

// The directory with every link resolved, or an empty text when it is no directory.
std::string real_directory(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    struct stat st {};
    if (!resolved || ::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return resolved.get();
}

}  // namespace

int main() {
    // Request headers carry a password in passing: keep them out of core files.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Every open connection is a descriptor; the connection limit follows what is allowed here.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Termination signals are taken by one thread with sigwait; every other thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);  // sent to ourselves when serving ends for another reason
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string path = service_settings_path_from_environment();
    auto loaded = load_service_settings(path);
    if (!loaded) return fail(loaded.error().message);
    const ServiceSettings settings = *loaded;

    const std::string templates_dir = real_directory(settings.templates_dir);
    if (templates_dir.empty())
        return fail("settings file " + path + ": key 'templates_dir': " + settings.templates_dir + " is not a directory");
    if (real_directory(settings.link_dir).empty())
        return fail("settings file " + path + ": key 'link_dir': " + settings.link_dir + " is not a directory");
    if (::access(settings.link_dir.c_str(), W_OK | X_OK) != 0)
        return fail("settings file " + path + ": key 'link_dir': " + settings.link_dir + " is not writable: " +
                    std::strerror(errno));
    const std::string state_dir = std::filesystem::path(settings.state_file).parent_path().string();
    if (real_directory(state_dir).empty() || ::access(state_dir.c_str(), W_OK | X_OK) != 0)
        return fail("settings file " + path + ": key 'state_file': the directory " + state_dir +
                    " does not exist or is not writable");
    LinkMaker links(settings.link_dir);
    if (!links.ok()) return fail("settings file " + path + ": key 'link_dir': " + settings.link_dir + " cannot be opened");

    DigestStore store(settings.state_file);
    if (auto warning = store.load(); !warning.empty()) log_line("warning: " + warning);

    DigestPool pool(store, settings.workers);
    ServiceServer server(settings, templates_dir, pool, links);
    std::string error;
    if (!server.bind(error)) return fail("settings file " + path + ": " + error);

    std::thread signal_thread([&] {
        int signo = 0;
        sigwait(&signals, &signo);
        if (signo == SIGUSR1) return;
        log_line(std::string("stopping on ") + (signo == SIGTERM ? "SIGTERM" : "SIGINT"));
        // Safe before run() too: serving then ends as soon as it starts.
        server.stop();
    });

    log_line("listening on https://" + settings.listen_address + ":" + std::to_string(settings.listen_port) + " with " +
             std::to_string(settings.workers) + " digest workers");
    server.run();
    pthread_kill(signal_thread.native_handle(), SIGUSR1);
    signal_thread.join();

    pool.shutdown();
    log_line("stopped");
    return 0;
}
