/*
 * Queues password checks and runs them on a pool. check() adds an entry under the mutex and posts
 * a job, and run_next() takes the front entry and runs it unlocked. stop() empties the queue, then
 * joins the pool.
 */
#include "service/admission/password_checks.hpp"

#include <boost/asio/post.hpp>

#include <utility>

#include "base/wipe_on_exit.hpp"

namespace vmr::service {
PasswordChecks::PasswordChecks(Accepts accepts, std::size_t threads, std::size_t most_waiting)
    : accepts_(std::move(accepts)), most_waiting_(most_waiting), pool_(threads) {}

PasswordChecks::~PasswordChecks() { stop(); }

bool PasswordChecks::check(std::string authorization, Done done) {
    {
        const std::lock_guard lock(mutex_);
        // Running checks count too: with most_waiting_ at 8, 6 queued and 2 running refuse the
        // next.
        if (stopped_ || waiting_.size() + running_ >= most_waiting_) {
            wipe_secret(authorization);
            return false;
        }
        waiting_.push_back({std::move(authorization), std::move(done)});
    }
    // One pool job a check; each takes whichever check is first in line when it runs.
    boost::asio::post(pool_, [this] { run_next(); });
    return true;
}

void PasswordChecks::run_next() {
    Waiting next;
    {
        const std::lock_guard lock(mutex_);
        // stop() may have emptied the queue after this job was posted.
        if (stopped_ || waiting_.empty()) return;
        next = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
    }
    // Runs without the mutex, so a slow hash does not block check().
    const bool accepted = accepts_(next.authorization);
    wipe_secret(next.authorization);
    {
        const std::lock_guard lock(mutex_);
        --running_;
    }
    next.done(accepted);
}

void PasswordChecks::stop() {
    // Swapped out so that the dropped `done` objects are destroyed outside the mutex.
    std::deque<Waiting> dropped;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(waiting_);
    }
    for (Waiting& check : dropped) wipe_secret(check.authorization);
    dropped.clear();
    if (!std::exchange(joined_, true)) pool_.join();
}

}  // namespace vmr::service
