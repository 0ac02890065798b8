#include "transfer/md5.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/file_descriptor.hpp"
#include "base/md5_digest.hpp"

namespace vmr {
namespace {

constexpr size_t kPieceSize = 8192;
// The kernel is asked for this much at a time; the digest still gets it in pieces of 8192 bytes.
// Fewer, larger reads keep the system-call cost well below the cost of the digest itself.
constexpr size_t kReadSize = 16 * kPieceSize;

}  // namespace

std::optional<std::string> calculate_md5(const std::string& file_path) {
    FileDescriptor file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    auto digest = Md5Digest::start();
    if (!digest) return std::nullopt;

    auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.get(), kReadSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        for (size_t done = 0; done < static_cast<size_t>(got); done += kPieceSize) {
            const size_t piece = std::min(kPieceSize, static_cast<size_t>(got) - done);
            if (!digest->update(std::string_view(buffer.get() + done, piece))) return std::nullopt;
        }
    }
    auto hex = digest->hex_digest();
    if (!hex) return std::nullopt;
    return *std::move(hex);
}

}  // namespace vmr
