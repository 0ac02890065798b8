#pragma once

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "service/credentials.hpp"

namespace vmr::service {

// Password checks on a few threads of their own, so a crowd of wrong passwords (each one costs a
// password hash, milliseconds for a long one) never holds up the thread that serves connections.
// The checks waiting or running are bounded: beyond that a check is refused at once.
class PasswordChecks {
public:
    PasswordChecks(const Credentials& credentials, std::size_t threads, std::size_t most_waiting);
    ~PasswordChecks();
    PasswordChecks(const PasswordChecks&) = delete;
    PasswordChecks& operator=(const PasswordChecks&) = delete;

    // Checks `authorization` on a pool thread and calls `done` there with the outcome. Returns
    // false, calling nothing, when `most_waiting` checks are already waiting or running.
    bool check(std::string authorization, std::function<void(bool accepted)> done);

    // Abandons checks that have not started and waits for the running ones; `done` is not called
    // for the abandoned. Called before whatever `done` hands its outcome to goes away.
    void stop();

private:
    const Credentials& credentials_;
    const std::size_t most_waiting_;
    std::atomic<std::size_t> waiting_{0};
    boost::asio::thread_pool pool_;
};

}  // namespace vmr::service
