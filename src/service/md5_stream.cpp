/*
 * Hashes a descriptor with OpenSSL's MD5, one buffer of up to 1 MiB at a time, and returns the
 * digest as hex text. Read errors, an unavailable MD5 and cancellation leave through early
 * returns, with the context and the buffer freed by their owners.
 */
#include "service/md5_stream.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace vmr::service {
namespace {

// Large enough that the per-read cost vanishes next to hashing, small enough to stay in L2/L3.
constexpr size_t kReadSize = 1 << 20;

struct DigestContext {
    DigestContext() : ctx(EVP_MD_CTX_new()) {}
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    EVP_MD_CTX* ctx;
};

}  // namespace

Md5Result md5_of_descriptor(int fd, const std::atomic<bool>& cancel) {
    DigestContext digest;
    if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_md5(), nullptr) != 1) return {{}, "MD5 is not available"};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadSize]);
    for (;;) {
        // Tested before each read, so a cancel takes effect once the read and hashing under way
        // are done; the flag announces no other data here, so relaxed order is enough.
        if (cancel.load(std::memory_order_relaxed)) return {};
        const ssize_t got = ::read(fd, buffer.get(), kReadSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            return {{}, std::string("read failed: ") + std::strerror(errno)};
        }
        if (got == 0) break;
        EVP_DigestUpdate(digest.ctx, buffer.get(), static_cast<size_t>(got));
    }

    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.ctx, raw, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3F becomes "3f".
        hex += kHex[raw[i] >> 4];
        hex += kHex[raw[i] & 0xF];
    }
    return {hex, {}};
}

}  // namespace vmr::service
