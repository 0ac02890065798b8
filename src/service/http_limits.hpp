#pragma once

#include <chrono>
#include <cstddef>

namespace vmr::service::limits {

// Every request of ours is a short POST with one small JSON object; these bounds are far above what
// the tool sends and far below what would let one client cost the service real memory or time.
// They hold before authentication, since an attacker needs no password to send bytes.

// The request line and all header lines together.
inline constexpr std::size_t kHeaderBytes = 8 * 1024;
inline constexpr int kHeaderLines = 64;
// The body, whatever its framing (Content-Length or chunked).
inline constexpr std::size_t kBodyBytes = 8 * 1024;
// What one read may hold: a whole header or body, and the framing of a few chunks.
inline constexpr std::size_t kReadBuffer = 16 * 1024;

inline constexpr std::chrono::seconds kHandshakeDeadline{5};
inline constexpr std::chrono::seconds kHeaderDeadline{5};
inline constexpr std::chrono::seconds kBodyDeadline{5};
// Waiting for the next request on a kept-alive connection, its header included.
inline constexpr std::chrono::seconds kIdleDeadline{10};
inline constexpr std::chrono::seconds kWriteDeadline{10};

// Open connections: beyond these, a new connection is closed at once rather than queued. One peer
// is one KVM host running the tool one request at a time; the total leaves room for many hosts.
inline constexpr std::size_t kConnectionsPerPeer = 64;
inline constexpr std::size_t kConnectionsInAll = 4096;

// Failed logins: a peer gets this many 401s for free; after that each request it sends waits
// first, one second doubling per further failure up to the cap, and the count is forgotten after
// a quiet spell or a successful login.
inline constexpr int kFreeLoginFailures = 10;
inline constexpr std::chrono::milliseconds kFirstLoginDelay{1000};
inline constexpr std::chrono::milliseconds kLongestLoginDelay{8000};
inline constexpr std::chrono::seconds kLoginFailuresForgottenAfter{60};

}  // namespace vmr::service::limits
