#pragma once

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

namespace vmr::service {

// The Authorization headers whose password was checked and accepted lately, so that a host's
// repeated requests cost a keyed digest instead of a password hash. Holds neither the header nor
// the password: only an HMAC of the header under a key drawn afresh by each process, compared in
// fixed time. Used from the one thread that serves connections.
class VerifiedCredentials {
public:
    using Clock = std::chrono::steady_clock;

    VerifiedCredentials();
    ~VerifiedCredentials();
    VerifiedCredentials(const VerifiedCredentials&) = delete;
    VerifiedCredentials& operator=(const VerifiedCredentials&) = delete;

    // Whether `authorization` was accepted within the last while; a hit keeps it for longer.
    bool contains(std::string_view authorization, Clock::time_point now);
    void add(std::string_view authorization, Clock::time_point now);

private:
    using Mac = std::array<unsigned char, 32>;
    Mac mac_of(std::string_view authorization) const;

    struct Entry {
        Mac mac;
        Clock::time_point last_used;
    };
    std::array<unsigned char, 32> key_{};
    std::vector<Entry> entries_;
};

}  // namespace vmr::service
