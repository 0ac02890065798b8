#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/digest_store.hpp"
#include "service/template_file.hpp"

namespace vmr::service {

// A fixed set of threads computing template digests in the background. Asking never waits for a
// digest: it answers from the store, or queues the template once (later askers find it in progress).
class DigestPool {
public:
    DigestPool(DigestStore& store, int workers);
    ~DigestPool();
    DigestPool(const DigestPool&) = delete;
    DigestPool& operator=(const DigestPool&) = delete;

    enum class State { known, queued, in_progress, failed, busy };
    struct Status {
        State state;
        std::string text;  // the digest when known, the reason when failed
    };

    // Takes the opened template; keeps its descriptor when the digest has to be computed, so the
    // file read is the very file that was checked.
    Status request(OpenTemplate&& file);

    // Abandons queued and running digests and joins the threads. Digests already recorded stay.
    void shutdown();

private:
    struct Job {
        OpenTemplate file;
    };
    void work();
    void compute(Job& job);

    DigestStore& store_;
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
