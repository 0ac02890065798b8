/*
 * Remembers accepted headers as HMACs under a key held by this object. contains() drops expired
 * entries, then compares digests and renews a match. add() relies on that same pass to skip
 * duplicates and to prune before it evicts the least recently used entry.
 */
#include "service/admission/verified_credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "base/wipe_on_exit.hpp"
#include "service/http/http_limits.hpp"

namespace vmr::service {

VerifiedCredentials::VerifiedCredentials() {
    // Any result but 1 means no random key was drawn, so construction fails.
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1)
        throw std::runtime_error("no random bytes for the credentials key");
}

VerifiedCredentials::~VerifiedCredentials() {
    wipe_secret(key_.data(), key_.size());
    for (Entry& entry : entries_) wipe_secret(entry.mac.data(), entry.mac.size());
}

VerifiedCredentials::Mac VerifiedCredentials::mac_of(std::string_view authorization) const {
    // HMAC writes without a bound; the 32 bytes of a Mac are exactly what SHA-256 yields.
    Mac mac{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(), mac.data(), &length);
    return mac;
}

bool VerifiedCredentials::contains(std::string_view authorization, Clock::time_point now) {
    // Expiry comes before the lookup, so an entry unused for the full period cannot match and be
    // renewed.
    std::erase_if(entries_, [&](const Entry& entry) {
        return now - entry.last_used >= limits::kVerifiedCredentialsKept;
    });
    if (authorization.empty() || entries_.empty()) return false;
    const Mac mac = mac_of(authorization);
    // Every entry is compared in full, so the time taken tells nothing about which one matched.
    Entry* found = nullptr;
    for (Entry& entry : entries_)
        if (CRYPTO_memcmp(entry.mac.data(), mac.data(), mac.size()) == 0) found = &entry;
    if (found) found->last_used = now;
    return found != nullptr;
}

void VerifiedCredentials::add(std::string_view authorization, Clock::time_point now) {
    // A hit has already renewed last_used, so nothing is left to store.
    if (contains(authorization, now)) return;
    if (entries_.size() >= limits::kVerifiedCredentialsRemembered) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.last_used < b.last_used;
        });
        entries_.erase(oldest);
    }
    entries_.push_back(Entry{mac_of(authorization), now});
}

}  // namespace vmr::service
