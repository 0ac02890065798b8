#include "service/admission/credentials.hpp"

#include <boost/beast/core/string.hpp>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <string>

#include "base/wipe_on_exit.hpp"

namespace vmr::service {
namespace {

std::string sha256(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

bool equal_in_fixed_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Credentials::Credentials(std::string user, std::string password_hash)
    : user_digest_(sha256(user)), password_hash_(std::move(password_hash)) {}

bool Credentials::accepts(std::string_view authorization) const {
    constexpr std::string_view scheme = "Basic ";
    if (authorization.size() <= scheme.size() || authorization.size() > 4096) return false;
    if (!boost::beast::iequals(authorization.substr(0, scheme.size()), scheme)) return false;
    std::string_view encoded = authorization.substr(scheme.size());
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
    if (encoded.empty() || encoded.size() % 4 != 0) return false;

    std::string decoded(encoded.size() / 4 * 3 + 1, '\0');
    const WipeOnExit wipe_decoded(decoded);
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()),
                                       static_cast<int>(encoded.size()));
    if (length < 0) return false;
    size_t size = static_cast<size_t>(length);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (encoded.back() == '=') --size;
    if (encoded.size() >= 2 && encoded[encoded.size() - 2] == '=') --size;

    const std::string_view pair(decoded.data(), size);
    const size_t colon = pair.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view user = pair.substr(0, colon);
    // crypt_r would stop at a NUL and so accept any password that merely begins with the right one.
    if (pair.find('\0', colon) != std::string_view::npos) return false;

    // crypt_r needs a terminated string; the password is copied into wiped storage only.
    std::string password(pair.substr(colon + 1));
    const WipeOnExit wipe_password(password);

    auto data = std::make_unique<crypt_data>();
    const char* computed = ::crypt_r(password.c_str(), password_hash_.c_str(), data.get());
    const bool password_ok = computed && equal_in_fixed_time(computed, password_hash_);
    wipe_secret(data.get(), sizeof(crypt_data));
    const bool user_ok = equal_in_fixed_time(sha256(user), user_digest_);
    return user_ok & password_ok;
}

}  // namespace vmr::service
