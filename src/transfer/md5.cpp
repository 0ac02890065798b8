#include "transfer/md5.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "transfer/file_descriptor.hpp"

namespace vmr {
namespace {

struct FreeDigest {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

constexpr size_t kPieceSize = 8192;
// The kernel is asked for this much at a time; the digest still gets it in pieces of 8192 bytes.
// Fewer, larger reads keep the system-call cost well below the cost of the digest itself.
constexpr size_t kReadSize = 16 * kPieceSize;

}  // namespace

std::optional<std::string> calculate_md5(const std::string& file_path) {
    FileDescriptor file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, FreeDigest> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;

    auto buffer = std::make_unique<unsigned char[]>(kReadSize);
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.get(), kReadSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        for (size_t done = 0; done < static_cast<size_t>(got); done += kPieceSize) {
            const size_t piece = std::min(kPieceSize, static_cast<size_t>(got) - done);
            if (EVP_DigestUpdate(ctx.get(), buffer.get() + done, piece) != 1) return std::nullopt;
        }
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace vmr
