/*
 * Wraps one OpenSSL digest context: start() readies it, update() may run repeatedly, and
 * hex_digest() finalizes it, so that call comes last.
 */
#include "base/md5_digest.hpp"

#include <span>

#include "base/error_text.hpp"
#include "base/hex.hpp"

namespace vmr {

bool is_md5_hex(std::string_view text) {
    if (text.size() != 32) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<Md5Digest> Md5Digest::start() {
    Md5Digest digest(EVP_MD_CTX_new());
    // The null test comes first, so EVP_DigestInit_ex never gets a null context; on failure the
    // unique_ptr frees it.
    if (!digest.ctx_ || EVP_DigestInit_ex(digest.ctx_.get(), EVP_md5(), nullptr) != 1)
        return fail("MD5: " + openssl_error_text("cannot set up a digest"));
    return digest;
}

bool Md5Digest::update(std::string_view bytes) {
    return EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

Result<std::string> Md5Digest::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return fail("MD5: " + openssl_error_text("cannot finish"));
    // MD5 sets length to 16, hence 32 characters; the buffer fits larger digests.
    return to_hex(std::span<const unsigned char>(digest, length));
}

}  // namespace vmr
