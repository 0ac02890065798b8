#pragma once

#include <optional>

namespace vmr {

// How a download goes on after an attempt that failed in a way that may pass (the network, a wait
// that ran out, a server that cannot serve just now): the wait before the next attempt, which
// doubles from 1 second up to a minute, and the bound on attempts in a row that bring no new
// byte. An attempt that brought bytes starts the count and the waits over.
class DownloadRetries {
public:
    static constexpr int kFirstWaitSeconds = 1;
    static constexpr int kLongestWaitSeconds = 60;

    // `allowed`: how many attempts in a row may follow one another without a new byte; 0: none.
    explicit DownloadRetries(int allowed) : allowed_(allowed < 0 ? 0 : allowed) {}

    // After a failed attempt that may pass: the seconds to wait before the next one, or nothing
    // when the attempts are spent.
    std::optional<int> after_failed_attempt(bool brought_bytes);

    // Which retry of the current run of attempts without a new byte the last wait was for, from 1.
    int retry() const { return retry_; }
    int allowed() const { return allowed_; }

private:
    int allowed_;
    int retry_ = 0;
};

}  // namespace vmr
