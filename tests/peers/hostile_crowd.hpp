#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "peers/raw_tls_client.hpp"
#include "support/process_usage.hpp"

namespace vmr::test {

// The highest resident size of a process while it lives, sampled every few milliseconds.
class RssWatch {
public:
    explicit RssWatch(int pid)
        : thread_([this, pid] {
              while (!done_) {
                  peak_ = std::max(peak_.load(), test::resident_kib(pid));
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the sampling interval
              }
          }) {}
    ~RssWatch() { stop(); }
    long peak() {
        stop();
        return peak_;
    }

private:
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

// Idle TCP connections and TLS connections that trickle a header byte a second, held open until
// the object goes. Spread over loopback addresses from `first_address` on, `per_address` each.
class HostileCrowd {
public:
    HostileCrowd(int port, int idle, int trickling, int first_address, int per_address = 50);
    ~HostileCrowd() {
        done_ = true;
        trickle_.join();
    }
    int failed_handshakes() const { return failed_handshakes_; }

private:
    std::vector<RawTlsClient> tricklers_;
    std::vector<RawTlsClient> idle_;
    int failed_handshakes_ = 0;
    std::atomic<bool> done_{false};
    std::thread trickle_;
};

}  // namespace vmr::test
