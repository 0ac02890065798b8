#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string>

namespace vmr {

// Overwrites memory that held a secret, in a way the compiler may not drop as a dead store.
inline void wipe_secret(void* bytes, std::size_t size) { OPENSSL_cleanse(bytes, size); }

// Overwrites a text that held a secret, its whole buffer and not only what it holds now: what a
// longer text left behind beyond the end is as secret as the rest.
inline void wipe_secret(std::string& text) { wipe_secret(text.data(), text.capacity()); }

// Wipes a text that held a secret when the scope ends: before the string's memory goes back to
// the heap. Declare it after the string.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    ~WipeOnExit() { wipe_secret(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};

}  // namespace vmr
