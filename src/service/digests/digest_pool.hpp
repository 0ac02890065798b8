#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/digests/digest_store.hpp"
#include "service/digests/template_file.hpp"
#include "service/metrics/service_metrics.hpp"

namespace vmr::service {

// A fixed set of threads computing template digests in the background. Asking never waits for a
// digest: it answers from the store, or queues the template once (later askers find it in progress).
// A queued digest holds no descriptor: a crowd of them must not take the descriptors the
// connections need. Only the running ones, `workers` at most, hold one each.
class DigestPool {
public:
    // `real_templates_dir`: the templates directory with every link resolved. Each digest done is
    // counted in `metrics`.
    DigestPool(DigestStore& store, std::string real_templates_dir, int workers, ServiceMetrics& metrics);
    ~DigestPool();
    DigestPool(const DigestPool&) = delete;
    DigestPool& operator=(const DigestPool&) = delete;

    enum class State { known, queued, in_progress, failed, busy };
    struct Status {
        State state;
        std::string text;  // the digest when known, the reason when failed
    };

    // `file` is the template `name` as the asker opened it. A queued digest opens the name again
    // when it starts, and reads it only if it is still that file (the same identity); otherwise
    // it is dropped, and the next asker queues it afresh.
    Status request(const std::string& name, const OpenTemplate& file);

    // Digests waiting for a worker.
    std::size_t queued();

    // Abandons queued and running digests and joins the threads. Digests already recorded stay.
    void shutdown();

private:
    struct Job {
        std::string name;
        FileIdentity identity;
    };
    void work();
    void compute(Job& job);

    DigestStore& store_;
    ServiceMetrics& metrics_;
    const std::string templates_dir_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<FileIdentity> in_progress_;      // queued or running
    std::map<std::pair<uint64_t, uint64_t>, std::pair<FileIdentity, std::string>> failures_;  // told once, then retried
    std::atomic<bool> cancel_{false};
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vmr::service
