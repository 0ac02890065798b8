/*
 * Computes the MD5 of a growing file on a second thread that follows the writer. written publishes
 * the new end of the file, follow hashes up to it in steps and publishes its progress, and finish
 * announces the end and collects the digest. Both sides meet in Shared, under one mutex and one
 * condition variable that serves both directions. finish comes last and once, as it moves the
 * result out.
 */
#include "transfer/trailing_md5.hpp"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"
#include "base/file_md5.hpp"
#include "base/md5_digest.hpp"

namespace vmr {
namespace {

// The thread tells the writer how far it got after each step this large.
constexpr std::uint64_t kStep = 4 * 1024 * 1024;

}  // namespace

// Kept on the heap so that its address stays the same when a TrailingMd5 is moved: the thread
// holds a plain pointer to it.
struct TrailingMd5::Shared {
    Shared(FileDescriptor file, Md5Digest digest, std::uint64_t size, std::uint64_t max_lag)
        : file(std::move(file)), digest(std::move(digest)), prefix_end(size), max_lag(max_lag), written_end(size) {}

    // Touched by the thread only.
    FileDescriptor file;
    Md5Digest digest;

    const std::uint64_t prefix_end;  // the file's size when following began
    const std::uint64_t max_lag;
    std::mutex mutex;
    // The _any kind, because its wait accepts a stop token and so wakes up when a stop is
    // requested.
    std::condition_variable_any changed;
    // Under the mutex.
    std::uint64_t written_end;
    bool writer_done = false;
    std::uint64_t hashed = 0;
    // Set on success and failure alike, so that a waiting writer is released in both cases.
    bool ended = false;
    std::optional<std::string> result;
};

// The digest of the whole file, or nothing on a failure or when asked to stop.
std::optional<std::string> TrailingMd5::follow(std::stop_token stop, Shared& s) {
    Md5FileFeeder feeder;
    std::uint64_t offset = 0;
    for (;;) {
        std::uint64_t end = 0;
        {
            std::unique_lock lock(s.mutex);
            // False means that a stop was requested while there was nothing to do.
            if (!s.changed.wait(lock, stop, [&] { return s.writer_done || s.written_end > offset; }))
                return std::nullopt;
            // Bytes published but not yet hashed are not lost: the final feed starts at offset.
            if (s.writer_done) break;
            end = s.written_end;
        }
        // Runs without the mutex, so the writer can publish meanwhile. With offset 0 and end at 10
        // MiB the steps end at 4, 8 and 10 MiB.
        while (offset < end) {
            if (stop.stop_requested()) return std::nullopt;
            const std::uint64_t step_end = std::min(end, offset + kStep);
            const auto reached = feeder.feed(s.file.get(), s.digest, offset, step_end);
            // The file only grows while it is written: ending early means someone else cut it.
            if (!reached || *reached != step_end) return std::nullopt;
            offset = *reached;
            {
                std::lock_guard lock(s.mutex);
                s.hashed = offset;
            }
            s.changed.notify_all();
        }
    }
    // With no end given, this takes in what lies beyond the last published size too.
    if (!feeder.feed(s.file.get(), s.digest, offset, std::nullopt)) return std::nullopt;
    auto hex = s.digest.hex_digest();
    if (!hex) return std::nullopt;
    return *std::move(hex);
}

Result<TrailingMd5> TrailingMd5::start(int file, std::uint64_t size, std::uint64_t max_lag) {
    FileDescriptor copy(::fcntl(file, F_DUPFD_CLOEXEC, 0));
    if (!copy) return fail(errno_text("cannot duplicate the descriptor of the file to checksum"));
    auto digest = Md5Digest::start();
    if (!digest) return std::unexpected(digest.error());
    try {
        return TrailingMd5(std::make_unique<Shared>(std::move(copy), *std::move(digest), size, max_lag));
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the checksum thread: ") + e.what());
    }
}

TrailingMd5::TrailingMd5(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {
    thread_ = std::jthread([s = shared_.get()](std::stop_token stop) {
        auto result = follow(stop, *s);
        {
            // The result and the flag change under one lock, so finish finds the result in place
            // once it sees ended.
            std::lock_guard lock(s->mutex);
            s->result = std::move(result);
            s->ended = true;
        }
        s->changed.notify_all();
    });
}

// Defaulted here, where Shared is a complete type; the header only declares it, and unique_ptr
// cannot delete an incomplete type.
TrailingMd5::TrailingMd5(TrailingMd5&&) noexcept = default;
TrailingMd5::~TrailingMd5() = default;

std::uint64_t TrailingMd5::written(std::uint64_t size) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.written_end = size;
    s.changed.notify_all();
    // With a prefix of 100 MiB and a lag of 64 MiB, a file grown to 170 MiB holds the writer while
    // hashed is 104 (66 behind) and lets it go at 108 (62 behind). Below 100 it does not wait.
    // Without ended, a thread that had failed would leave the writer waiting for good.
    s.changed.wait(lock, [&] { return s.ended || s.hashed < s.prefix_end || s.written_end - s.hashed <= s.max_lag; });
    return s.hashed;
}

std::optional<std::string> TrailingMd5::finish() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.writer_done = true;
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.ended; });
    return std::move(s.result);
}

}  // namespace vmr
