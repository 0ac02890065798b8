#include "service/digests/digest_pool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/error_text.hpp"
#include "base/file_md5.hpp"
#include "service/service_log.hpp"

namespace vmr::service {
namespace {

// Queued digests hold no descriptor, so this bounds only the memory and the wait; past this many,
// askers are told to come back.
constexpr size_t kMaxQueued = 256;

}  // namespace

DigestPool::DigestPool(DigestStore& store, std::string real_templates_dir, int workers, ServiceMetrics& metrics)
    : store_(store), metrics_(metrics), templates_dir_(std::move(real_templates_dir)) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

DigestPool::~DigestPool() { shutdown(); }

DigestPool::Status DigestPool::request(const std::string& name, const OpenTemplate& file) {
    if (auto md5 = store_.find(file.identity)) return {State::known, *md5};
    std::lock_guard lock(mutex_);
    // Asked again under the lock: a worker records its digest before it leaves in_progress_.
    if (auto md5 = store_.find(file.identity)) return {State::known, *md5};
    const auto key = std::make_pair(file.identity.device, file.identity.inode);
    if (auto failed = failures_.find(key); failed != failures_.end()) {
        const bool same_file = failed->second.first == file.identity;
        std::string reason = failed->second.second;
        failures_.erase(failed);
        if (same_file) return {State::failed, reason};
    }
    if (std::find(in_progress_.begin(), in_progress_.end(), file.identity) != in_progress_.end())
        return {State::in_progress, {}};
    if (stopping_ || queue_.size() >= kMaxQueued) return {State::busy, {}};
    in_progress_.push_back(file.identity);
    queue_.push_back(Job{name, file.identity});
    wake_.notify_one();
    return {State::queued, {}};
}

std::size_t DigestPool::queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void DigestPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        cancel_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

void DigestPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        compute(job);
        std::lock_guard lock(mutex_);
        in_progress_.erase(std::find(in_progress_.begin(), in_progress_.end(), job.identity));
    }
}

void DigestPool::compute(Job& job) {
    auto opened = open_template(templates_dir_, job.name);
    if (!opened || !(opened->identity == job.identity)) {
        // Replaced, changed or out of reach since it was asked for: the next asker queues what is there then.
        const std::string why = !opened && opened.error().kind == TemplateProblem::unavailable
                                    ? errno_text("open", opened.error().error)
                                    : "it is no longer the file asked about";
        log_line("digest dropped, " + visible_log_text(job.name) + " could not be opened again: " + why);
        return;
    }
    const OpenTemplate& file = *opened;
    const std::string& path = file.real_path;
    const auto started = std::chrono::steady_clock::now();
    log_line("digest started: " + visible_log_text(path));
    auto result = md5_of_file(file.fd.get(), cancel_);
    if (cancel_) {
        log_line("digest abandoned: " + visible_log_text(path));
        return;
    }

    // The identity is taken again after the read: a file written to meanwhile gets no digest,
    // and the next request computes it afresh for what it has become.
    struct stat st {};
    if (result && ::fstat(file.fd.get(), &st) != 0) result = fail("fstat failed");
    if (result && !(identity_of(st) == job.identity)) {
        log_line("digest dropped, the file changed while it was read: " + visible_log_text(path));
        return;
    }
    if (!result) {
        log_line("digest failed: " + visible_log_text(path) + ": " + result.error().message);
        std::lock_guard lock(mutex_);
        failures_[{job.identity.device, job.identity.inode}] = {job.identity, result.error().message};
        return;
    }

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The processor time tells the digest's own cost apart from waiting for a busy machine.
    char speed[128];
    std::snprintf(speed, sizeof speed, " in %.3f s (%.0f MB/s), %.3f s of processor time", seconds,
                  seconds > 0 ? static_cast<double>(job.identity.size) / seconds / 1e6 : 0.0, result->cpu_seconds);
    log_line("digest done: " + visible_log_text(path) + " md5 " + result->hex + speed);
    metrics_.digest_computed(job.identity.size, seconds);
    if (auto remembered = store_.remember(job.identity, path, result->hex); !remembered)
        log_line(remembered.error().message);
}

}  // namespace vmr::service
