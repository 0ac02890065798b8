#include "peers/service_daemon.hpp"

#include <openssl/evp.h>

#include "support/test_ca.hpp"
#include "support/wait.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace vmr::test {

ServiceDaemon::ServiceDaemon(std::string link_dir, int workers)
    : link_dir_(link_dir.empty() ? dir_ / "links" : std::move(link_dir)), workers_(workers) {
    std::filesystem::create_directories(templates_dir());
    std::filesystem::create_directories(link_dir_);
    port_ = free_port();
    static const std::string hash = password_hash(kPassword);
    write_file(config_file(), "listen_address = \"127.0.0.1\"\n"
                              "listen_port = " + std::to_string(port_) + "\n"
                              "cert_file = \"" + test_ca().server_pem + "\"\n"
                              "key_file = \"" + test_ca().server_key + "\"\n"
                              "user = \"" + std::string(kUser) + "\"\n"
                              "password_hash = \"" + hash + "\"\n"
                              "templates_dir = \"" + templates_dir() + "\"\n"
                              "link_dir = \"" + link_dir_ + "\"\n"
                              "state_file = \"" + state_file() + "\"\n"
                              "workers = " + std::to_string(workers_) + "\n");
}

ServiceDaemon::~ServiceDaemon() {
    if (process_) stop(SIGKILL);
}

void ServiceDaemon::add_setting(const std::string& line) { write_file(config_file(), read_file(config_file()) + line + "\n"); }

void ServiceDaemon::start() {
    std::vector<std::string> argv{program_};
    std::map<std::string, std::string> env{{"VM_REIMAGE_SERVICE_CONFIG", config_file()}};
    if (clock_factor_ > 0) {
        char factor[32];
        std::snprintf(factor, sizeof factor, "+0 x%g", clock_factor_);
        // The library itself rather than the `faketime` program, which would stay between the test
        // and the service as its parent and take the signals meant for it.
        env["LD_PRELOAD"] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
        env["FAKETIME"] = factor;
        // A sanitizer build wants its runtime first among the libraries; libfaketime comes first here.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    }
    if (descriptor_limit_ > 0) {
        const std::string limit = std::to_string(descriptor_limit_);
        argv.insert(argv.begin(), {"prlimit", "--nofile=" + limit + ":" + limit, "--"});
    }
    process_ = std::make_unique<Background>(argv, dir_ / "service.out", dir_ / "service.log", env);
    if (!wait_for_port("127.0.0.1", port_, 10)) {
        ADD_FAILURE() << "the service did not come up; its log:\n" << log();
        throw std::runtime_error("service did not start");
    }
}

int ServiceDaemon::stop(int signo) {
    if (!process_) return -1;
    // A service that ignores the signal is killed after a while, so the test fails instead of hanging.
    const pid_t pid = process_->pid();
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!stopped.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) ::kill(pid, SIGKILL);
    });
    const int status = process_->stop(signo);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    stopped.notify_one();
    watchdog.join();
    process_.reset();
    return status;
}

std::string ServiceDaemon::log() const {
    std::error_code missing;
    if (!std::filesystem::exists(dir_ / "service.log", missing)) return {};
    return read_file(dir_ / "service.log");
}

bool ServiceDaemon::wait_for_log(const std::string& text) const { return wait_for_file_text(dir_ / "service.log", text); }

bool ServiceDaemon::wait_for_log(const std::function<bool(const std::string& log)>& done) const {
    return wait_for_file(dir_ / "service.log", [&] { return done(log()); });
}

std::string ServiceDaemon::output() const {
    std::error_code missing;
    if (!std::filesystem::exists(dir_ / "service.out", missing)) return {};
    return read_file(dir_ / "service.out");
}

void ServiceLogClock::sleep(int seconds) {
    sleeps.push_back(seconds);
    time_ += seconds;
    if (!awaited_.empty()) {
        EXPECT_TRUE(service_.wait_for_log(awaited_)) << "the pause waited for \"" << awaited_ << "\", which never came";
    }
}

std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace vmr::test
