#pragma once

#include <openssl/crypto.h>

#include <string>

namespace vmr {

// Overwrites a text that held a secret, its whole buffer and not only what it holds now, when the
// scope ends: before the string's memory goes back to the heap. Declare it after the string.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    ~WipeOnExit() { OPENSSL_cleanse(text_.data(), text_.capacity()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};

}  // namespace vmr
