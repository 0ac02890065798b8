#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "support/child.hpp"
#include "peers/test_account.hpp"
#include "support/temp_dir.hpp"

namespace vmr::test {

// The real vm-reimage-service on a free loopback port with the test CA's server certificate, its
// templates, links and state in a temporary directory of its own.
class ServiceDaemon {
public:
    static constexpr const char* kUser = "reimage";
    static constexpr const char* kPassword = "pass:word with blanks";

    // `link_dir` empty: a directory "links" beside the templates.
    explicit ServiceDaemon(std::string link_dir = "", int workers = 2);
    ~ServiceDaemon();

    // Another build of the service to run instead of this one (for side-by-side benchmarks).
    void use_program(std::string path) { program_ = std::move(path); }
    // Runs the service under this descriptor limit (soft and hard), and so with a connection
    // table of its size: a crowd fills it with few connections.
    void limit_descriptors(int most) { descriptor_limit_ = most; }
    // Runs the service with its clocks going `factor` times as fast as the real ones (libfaketime,
    // preloaded;
    // 0.01: a hundred times slower), so that a test can outpace its rates (the refused logins'
    // budget, the strangers' handshakes) by any margin instead of racing them. Its deadlines and
    // waits grow as much. A sanitized service refuses the preload: such tests are named *SlowClock,
    // and the sanitizer pass leaves them out.
    void scale_clock(double factor) { clock_factor_ = factor; }
    // Adds a line to the settings file (a key the defaults leave out), before start().
    void add_setting(const std::string& line);
    // Starts the service and waits until it listens; fails the test when it does not come up.
    void start();
    // Sends a signal and returns the exit status (128 + 9 when it had to be killed after 10 s).
    int stop(int signo = 15);

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // The running service's process id (-1 when it does not run).
    int pid() const { return process_ ? process_->pid() : -1; }
    std::string templates_dir() const { return dir_ / "templates"; }
    std::string link_dir() const { return link_dir_; }
    std::string state_file() const { return dir_ / "state.json"; }
    // Where the service keeps the addresses that logged in lately: beside the state file.
    std::string recent_logins_file() const { return dir_ / "trusted-hosts.json"; }
    std::string config_file() const { return dir_ / "service.toml"; }
    // Everything the service wrote to standard error so far.
    std::string log() const;
    // Waits until what the service has written to standard error holds `text`, or satisfies
    // `done`; false when that does not come.
    bool wait_for_log(const std::string& text) const;
    bool wait_for_log(const std::function<bool(const std::string& log)>& done) const;
    // Everything the service wrote to standard output so far.
    std::string output() const;

private:
    TempDir dir_;
    std::string link_dir_;
    int workers_;
    std::string program_ = VMR_BINARY_DIR "/vm-reimage-service";
    int port_ = 0;
    int descriptor_limit_ = 0;
    double clock_factor_ = 0;
    std::unique_ptr<Background> process_;
};

// A run's clock whose pauses end as soon as the service has logged the line the run waits for
// (a digest done, say), rather than after some time; it stands still otherwise. Each pause is
// recorded with the seconds the run asked for.
class ServiceLogClock final : public Clock {
public:
    explicit ServiceLogClock(const ServiceDaemon& service) : service_(service) {}
    // The line the next pauses wait for; empty: they end at once.
    void await(std::string text) { awaited_ = std::move(text); }
    double now() override { return time_; }
    void sleep(int seconds) override;
    // The service's pauses are whole seconds; a shorter wait only moves this clock's time, and no
    // real time passes.
    void sleep_for(std::chrono::milliseconds duration) override { time_ += static_cast<double>(duration.count()) / 1000; }

    std::vector<int> sleeps;

private:
    const ServiceDaemon& service_;
    std::string awaited_;
    double time_ = 1'000'000.0;
};

// Base64 of a text, as HTTP Basic credentials carry it.
std::string base64(const std::string& text);

}  // namespace vmr::test
