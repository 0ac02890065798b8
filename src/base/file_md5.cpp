#include "base/file_md5.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"

namespace vmr {
namespace {

// Large enough that the cost of a read call vanishes, small enough to stay in the processor's cache.
constexpr size_t kReadSize = 256 << 10;
constexpr int kBuffers = 4;

// The digest of a file still being written is fed in the pieces a plain reader would use; fewer,
// larger reads keep the system-call cost well below the cost of the digest itself.
constexpr size_t kPieceSize = 8192;
constexpr size_t kFeedReadSize = 16 * kPieceSize;

// Every read of a file to digest: up to `size` bytes at `offset`, retried when a signal
// interrupted it. The count, 0 at the file's end, -1 with errno set on a failure.
ssize_t read_at(int fd, void* buffer, size_t size, std::uint64_t offset) {
    ssize_t got;
    do got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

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
    ReadAhead(int fd, std::uint64_t offset) : fd_(fd), offset_(offset) {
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
            const ssize_t got = read_at(fd_, buffer, kReadSize, offset_);
            const int error = got < 0 ? errno : 0;
            if (got > 0) offset_ += static_cast<std::uint64_t>(got);
            {
                std::lock_guard lock(mutex_);
                filled_.push_back(Chunk{buffer, got, error});
            }
            changed_.notify_all();
            if (got <= 0) return;
        }
    }

    int fd_;
    std::uint64_t offset_;  // the reader thread's own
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
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) return fail(errno_text("cannot tell where to read from"));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    const double started = thread_cpu_seconds();
    ReadAhead reader(fd, static_cast<std::uint64_t>(start));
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

Result<std::string> calculate_md5(const std::string& file_path) {
    FileDescriptor file(::open(file_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return fail(errno_text("cannot open " + file_path));
    const std::atomic<bool> never_cancelled{false};
    auto md5 = md5_of_file(file.get(), never_cancelled);
    if (!md5) return fail("cannot read " + file_path + ": " + md5.error().message);
    return std::move(md5->hex);
}

Md5FileFeeder::Md5FileFeeder() : buffer_(std::make_unique_for_overwrite<char[]>(kFeedReadSize)) {}

std::optional<std::uint64_t> Md5FileFeeder::pass_hole(int file, Md5Digest& digest, std::uint64_t offset,
                                                      std::optional<std::uint64_t> end) {
    std::uint64_t data = offset;
    const off_t found = ::lseek(file, static_cast<off_t>(offset), SEEK_DATA);
    if (found >= 0) {
        data = static_cast<std::uint64_t>(found);
    } else if (errno == ENXIO) {
        // No data from here on: a hole up to the file's end, or the end itself.
        struct stat info {};
        if (::fstat(file, &info) != 0) return std::nullopt;
        data = std::max(offset, static_cast<std::uint64_t>(info.st_size));
    } else {
        // A file system that cannot tell: everything is read.
        data_end_ = UINT64_MAX;
        return offset;
    }
    static const char zeros[kPieceSize] = {};
    const std::uint64_t zeros_end = end ? std::min(data, *end) : data;
    for (; offset < zeros_end; offset += std::min<std::uint64_t>(kPieceSize, zeros_end - offset))
        if (!digest.update(std::string_view(zeros, static_cast<size_t>(std::min<std::uint64_t>(kPieceSize, zeros_end - offset)))))
            return std::nullopt;
    if (offset < data) return offset;  // `end` came first
    const off_t hole = ::lseek(file, static_cast<off_t>(data), SEEK_HOLE);
    // The file's end is a hole too; without an answer, read until the next look.
    data_end_ = hole > static_cast<off_t>(data) ? static_cast<std::uint64_t>(hole) : data + kFeedReadSize;
    return offset;
}

std::optional<std::uint64_t> Md5FileFeeder::feed(int file, Md5Digest& digest, std::uint64_t offset,
                                                 std::optional<std::uint64_t> end) {
    while (!end || offset < *end) {
        if (offset >= data_end_) {
            const auto passed = pass_hole(file, digest, offset, end);
            if (!passed) return std::nullopt;
            offset = *passed;
            if (end && offset >= *end) break;
        }
        std::uint64_t want = std::min<std::uint64_t>(kFeedReadSize, data_end_ - offset);
        if (end) want = std::min(want, *end - offset);
        const ssize_t got = read_at(file, buffer_.get(), static_cast<size_t>(want), offset);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        for (size_t done = 0; done < static_cast<size_t>(got); done += kPieceSize) {
            const size_t piece = std::min(kPieceSize, static_cast<size_t>(got) - done);
            if (!digest.update(std::string_view(buffer_.get() + done, piece))) return std::nullopt;
        }
        offset += static_cast<std::uint64_t>(got);
    }
    return offset;
}

}  // namespace vmr
