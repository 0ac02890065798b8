#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vmr {

// Whether `text` is an MD5 digest as this system writes and compares them: 32 lowercase
// hexadecimal digits, nothing around them.
bool is_md5_hex(std::string_view text);

// An MD5 digest fed piece by piece. Move-only; owns its OpenSSL context.
class Md5Digest {
public:
    // Fails only when OpenSSL cannot set up a digest context.
    static Result<Md5Digest> start();

    // False when OpenSSL refused the bytes (the digest is then worthless).
    bool update(std::string_view bytes);
    // The digest of everything fed so far, as 32 lowercase hexadecimal characters.
    Result<std::string> hex_digest();

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    explicit Md5Digest(EVP_MD_CTX* ctx) : ctx_(ctx) {}

    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace vmr
