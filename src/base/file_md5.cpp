#include "base/file_md5.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error_text.hpp"
#include "base/md5_digest.hpp"

namespace vmr {
namespace {

// Large enough that the cost of a read call vanishes, small enough to stay in the processor's cache.
constexpr size_t kReadSize = 256 << 10;
constexpr int kBuffers = 4;

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Chunk {
    unsigned char* data;
    ssize_t size;  // 0 at the end of the file, -1 on a read error
    int error;
};

// Reads the file on a helper thread a few buffers ahead of the hashing, so waiting for the disk
// and copying out of the page cache overlap the MD5 work instead of adding to it.
class ReadAhead {
public:
    explicit ReadAhead(int fd) : fd_(fd) {
        for (int i = 0; i < kBuffers; ++i) {
            storage_.emplace_back(new unsigned char[kReadSize]);
            free_.push_back(storage_.back().get());
        }
        reader_ = std::thread([this] { read_all(); });
    }
    ~ReadAhead() { finish(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    Chunk next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !filled_.empty(); });
        Chunk chunk = filled_.front();
        filled_.pop_front();
        return chunk;
    }
    // Stops the reader and returns the processor time it used.
    double finish() {
        if (reader_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            changed_.notify_all();
            reader_.join();
        }
        return cpu_seconds_;
    }
    void give_back(unsigned char* buffer) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(buffer);
        }
        changed_.notify_all();
    }

private:
    void read_all() {
        const double started = thread_cpu_seconds();
        read_until_end();
        cpu_seconds_ = thread_cpu_seconds() - started;
    }
    void read_until_end() {
        for (;;) {
            unsigned char* buffer;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
                if (stop_) return;
                buffer = free_.front();
                free_.pop_front();
            }
            ssize_t got;
            do got = ::read(fd_, buffer, kReadSize);
            while (got < 0 && errno == EINTR);
            const int error = got < 0 ? errno : 0;
            {
                std::lock_guard lock(mutex_);
                filled_.push_back(Chunk{buffer, got, error});
            }
            changed_.notify_all();
            if (got <= 0) return;
        }
    }

    int fd_;
    std::vector<std::unique_ptr<unsigned char[]>> storage_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<unsigned char*> free_;
    std::deque<Chunk> filled_;
    bool stop_ = false;
    double cpu_seconds_ = 0;
    std::thread reader_;
};

}  // namespace

Result<FileMd5> md5_of_file(int fd, const std::atomic<bool>& cancel) {
    auto digest = Md5Digest::start();
    if (!digest) return std::unexpected(digest.error());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    const double started = thread_cpu_seconds();
    ReadAhead reader(fd);
    for (;;) {
        if (cancel.load(std::memory_order_relaxed)) return fail("cancelled");
        const Chunk chunk = reader.next();
        if (chunk.size < 0) return fail(errno_text("read failed", chunk.error));
        if (chunk.size == 0) break;
        digest->update(std::string_view(reinterpret_cast<const char*>(chunk.data), static_cast<size_t>(chunk.size)));
        reader.give_back(chunk.data);
    }

    const double reader_cpu = reader.finish();

    auto hex = digest->hex_digest();
    if (!hex) return std::unexpected(hex.error());
    return FileMd5{*std::move(hex), thread_cpu_seconds() - started + reader_cpu};
}

}  // namespace vmr
