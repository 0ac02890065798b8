#include "transfer/md5.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/file_descriptor.hpp"
#include "base/file_md5.hpp"

namespace vmr {
namespace {

constexpr size_t kPieceSize = 8192;
// The kernel is asked for this much at a time; the digest still gets it in pieces of 8192 bytes.
// Fewer, larger reads keep the system-call cost well below the cost of the digest itself.
constexpr size_t kReadSize = 16 * kPieceSize;

}  // namespace

Md5FileFeeder::Md5FileFeeder() : buffer_(std::make_unique_for_overwrite<char[]>(kReadSize)) {}

std::optional<std::uint64_t> Md5FileFeeder::feed(int file, Md5Digest& digest, std::uint64_t offset,
                                                 std::optional<std::uint64_t> end) {
    while (!end || offset < *end) {
        const size_t want = end ? static_cast<size_t>(std::min<std::uint64_t>(kReadSize, *end - offset)) : kReadSize;
        const ssize_t got = ::pread(file, buffer_.get(), want, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        for (size_t done = 0; done < static_cast<size_t>(got); done += kPieceSize) {
            const size_t piece = std::min(kPieceSize, static_cast<size_t>(got) - done);
            if (!digest.update(std::string_view(buffer_.get() + done, piece))) return std::nullopt;
        }
        offset += static_cast<std::uint64_t>(got);
    }
    return offset;
}

std::optional<std::string> calculate_md5(const std::string& file_path) {
    FileDescriptor file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    const std::atomic<bool> never_cancelled{false};
    auto md5 = md5_of_file(file.get(), never_cancelled);
    if (!md5) return std::nullopt;
    return std::move(md5->hex);
}

}  // namespace vmr
