#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/result.hpp"

namespace vmr {

// The MD5 digest of a file that is being appended to, computed on a thread of its own while the
// writes go on, so that it is ready moments after the last write.
//
// The thread reads the file back rather than hashing the bytes as the writer hands them over.
// Each byte is read once, after the writer has written it, and the value is the MD5 of what was
// read: the part an earlier, interrupted download left is simply the start of the file, and
// whatever way the writing ends (a short write, a refused write, an aborted transfer, a failure
// after the last byte), the thread reads on to the file's end once the writer says it is done.
// What it does not see is a change made from outside to bytes it has already read: the value is
// that of the file as it lay when each part was read, which is the file as it lies at the end
// unless someone else with write access to the image wrote into it meanwhile. Catching that would
// take a second full read of the image; nobody but root writes there. Hashing the written bytes instead would need a second, full read whenever the two could
// differ, and a case analysis to know when that is. Reading back is cheap: the thread never reads
// past what the writer has published as written, so it reads pages that the writes have just put
// into the page cache, a memory copy and no disk access. Only the earlier part is read from the
// disk, once, while the transfer runs.
//
// The digest is the slower of the two on a fast link (one core of MD5 against a receive and a
// write). Left alone, the thread would fall gigabytes behind and, for an image larger than the
// free memory, find the pages it has yet to read evicted and read them from the disk after all.
// So the writer waits while the thread is more than a bounded distance behind the newly written
// bytes. That wait costs no time overall: the thread is then the one that decides when both are
// done, and it never waits for the writer while the writer waits for it. The distance is not
// counted while the thread is still reading the earlier part, which comes from the disk anyway.
//
// Move-only. Destroying it without finish() stops the thread and waits for it.
class TrailingMd5 {
public:
    // How far the digest may trail the newly written bytes before the writer waits: small against
    // any host's page cache, large against the download's 1 MiB blocks so that it seldom waits.
    static constexpr std::uint64_t kMaxLag = 64 * 1024 * 1024;

    // Starts following the file open at `file` (opened for reading too; the thread reads through
    // a duplicate of the descriptor, so a rename of the path does not matter) whose size is now
    // `size`: that much is there to read at once.
    static Result<TrailingMd5> start(int file, std::uint64_t size, std::uint64_t max_lag = kMaxLag);

    TrailingMd5(TrailingMd5&&) noexcept;
    // A move into a live one would free its state before its thread ended.
    TrailingMd5& operator=(TrailingMd5&&) = delete;
    ~TrailingMd5();

    // The file now holds `size` bytes. Waits while the digest lags too far behind, and returns
    // how much of the file it has read.
    std::uint64_t written(std::uint64_t size);

    // There will be no more writes: reads on to the file's end and gives the digest of the whole
    // file as 32 lowercase hexadecimal characters, or nothing when a read failed.
    std::optional<std::string> finish();

private:
    struct Shared;
    explicit TrailingMd5(std::unique_ptr<Shared> shared);
    static std::optional<std::string> follow(std::stop_token stop, Shared& shared);

    std::unique_ptr<Shared> shared_;
    std::jthread thread_;  // after shared_, so it is stopped and joined before the state goes
};

}  // namespace vmr
