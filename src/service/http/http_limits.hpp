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
// A kept-alive connection is closed after this many requests, or after the first answer once it
// has been open this long: the tool sends one request a connection, so these only end peers that
// would hold a place forever with cheap requests.
inline constexpr int kRequestsPerConnection = 100;
inline constexpr std::chrono::seconds kConnectionLifetime{60};

// After a refused request (413, 414, 431, ...) the service keeps reading and dropping what the
// client still sends, for this long and this much at most, before it closes: a client busy
// writing its body then reads the refusal instead of a reset.
inline constexpr std::chrono::seconds kDrainDeadline{3};
inline constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;

// Open connections. One peer is one KVM host running the tool one request at a time; the total
// leaves room for many hosts. Beyond the per-peer limit a new connection is closed at once; when
// the whole table is full, the oldest connection never answered with a success makes room.
inline constexpr std::size_t kConnectionsPerPeer = 64;
// A kept-alive TLS connection that waits holds no TLS buffers, about 18 KiB in all: 4096 of them
// came to 82 MiB, well below the unit's memory ceiling, and a crowd holding more only closes its
// own oldest connections to get in.
inline constexpr std::size_t kConnectionsInAll = 4096;

// Failed logins: a peer gets this many 401s for free; after that each request it sends waits
// first, one second doubling per further failure up to the cap, and the count is forgotten after
// a quiet spell (a successful login from the same address does not clear it).
inline constexpr int kFreeLoginFailures = 10;
inline constexpr std::chrono::milliseconds kFirstLoginDelay{1000};
inline constexpr std::chrono::milliseconds kLongestLoginDelay{8000};
inline constexpr std::chrono::seconds kLoginFailuresForgottenAfter{60};
// Refused logins across all peers: this many a second, with up to kRefusedLoginsSaved saved up for
// a burst (a host with a wrong password spends its ten free failures at once). Beyond that a
// password from an address that is not trusted is not checked: 429 with Retry-After at once. An
// address is trusted when it logged in within kRecentLoginKept (a recent login) and has not
// failed since.
inline constexpr int kRefusedLoginsPerSecond = 10;
inline constexpr int kRefusedLoginsSaved = 20;
inline constexpr int kRefusedLoginRetryAfterSeconds = 1;
inline constexpr std::chrono::hours kRecentLoginKept{24};
// Of the budget, the last shares are kept for addresses that logged in lately (and are not trusted,
// since they failed since): a crowd spends only the rest, however many fresh addresses it has, so
// such a host, asking with the right password, finds a share (and gives it back). An address that
// never logged in has only the rest, as every guesser does. The overall rate stays the same.
inline constexpr int kRefusedLoginsKeptForLoggedIn = 5;
// Recent logins remembered (across restarts, in the trusted hosts file): far more than the
// KVM hosts of one file server, and a bound on the file whatever logs in.
inline constexpr std::size_t kRecentLoginsRemembered = 1024;

// TLS handshakes: strangers' (from addresses not trusted, see above) start at most this many a
// second, and one that would wait longer than this for its turn is closed at once, as is any
// beyond this many waiting or under way. An answered ClientHello costs about 0.6 ms of processor
// time here, so the rate keeps a flood of them to about an eighth of the serving thread.
inline constexpr double kStrangerHandshakesPerSecond = 200;
inline constexpr std::chrono::milliseconds kLongestHandshakeWait{1000};
inline constexpr std::size_t kHandshakesInFlight = 256;
// Trusted addresses' handshakes, all of them together: at most this many a second, with as many
// saved up as there are trusted addresses, so that every host may come back at once (after a
// restart of the service, say). A tool's run asks a handful of times, polling for a digest every
// 30 s: a hundred handshakes a second is some three thousand hosts re-imaged at the same moment,
// more than one file server feeds, whether behind one NAT or not. A ClientHello flood from behind
// a trusted address is held to that, a tenth of the serving thread at the cost above, and waits
// and is refused as strangers' are beyond it.
inline constexpr double kTrustedHandshakesPerSecond = 100;
inline constexpr double kTrustedHandshakesSaved = kRecentLoginsRemembered;

// Password checks run on this many threads of their own; beyond this many waiting or running, a
// request that needs one is answered at once with 503 and Retry-After.
inline constexpr std::size_t kPasswordCheckThreads = 2;
inline constexpr std::size_t kPasswordChecksWaiting = 32;
inline constexpr int kPasswordCheckRetryAfterSeconds = 1;
// Credentials accepted lately are known again without a password check: this many, each until
// it has gone unused this long.
inline constexpr std::size_t kVerifiedCredentialsRemembered = 8;
inline constexpr std::chrono::minutes kVerifiedCredentialsKept{15};

// A template whose open failed for another reason than its absence (descriptors run out, most
// likely, while a crowd holds connections) is answered with 503 and this Retry-After.
inline constexpr int kUnopenedTemplateRetryAfterSeconds = 5;

// Scrapes of the metrics at a time, each one request on its own connection: a scraper needs one,
// and a crowd on that port gets its connections closed at once instead of held.
inline constexpr std::size_t kMetricsConnections = 4;

}  // namespace vmr::service::limits
