#pragma once

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vmr::service {

// Password checks on a few threads of their own, so a crowd of wrong passwords (each one costs a
// password hash, milliseconds for a long one) never holds up the thread that serves connections.
// The checks waiting or running are bounded: beyond that a check is refused at once.
class PasswordChecks {
public:
    using Accepts = std::function<bool(std::string_view authorization)>;
    using Done = std::function<void(bool accepted)>;

    PasswordChecks(Accepts accepts, std::size_t threads, std::size_t most_waiting);
    ~PasswordChecks();
    PasswordChecks(const PasswordChecks&) = delete;
    PasswordChecks& operator=(const PasswordChecks&) = delete;

    // Checks `authorization` on a pool thread and calls `done` there with the outcome; `done` is
    // destroyed there too, so whatever it holds that belongs to another thread it hands over
    // itself. Returns false, calling nothing, when `most_waiting` checks are already waiting or
    // running, or after stop().
    bool check(std::string authorization, Done done);

    // Drops the checks that have not started, on the calling thread, without calling their
    // `done`, and waits for the running ones. Called before whatever `done` hands its outcome
    // to, or holds, goes away.
    void stop();

private:
    struct Waiting {
        std::string authorization;
        Done done;
    };
    void run_next();

    const Accepts accepts_;
    const std::size_t most_waiting_;
    std::mutex mutex_;
    std::deque<Waiting> waiting_;  // under mutex_, as the two below
    std::size_t running_ = 0;
    bool stopped_ = false;
    bool joined_ = false;  // used by stop() alone
    boost::asio::thread_pool pool_;
};

}  // namespace vmr::service
