#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vmr::service {

// The defences that close a connection, refuse a request or hold one back; each one is a value of
// the label `defence`, named as the operator reads it.
enum class Defence : std::size_t {
    allow_list,               // a connection from outside allowed_networks, closed after accept
    connections_per_peer,     // a connection beyond the per-address limit
    connection_table,         // a connection refused: every place held by a proven one
    connection_table_made_room,  // an unproven connection closed to make room for a newer one
    handshake_gate,           // a connection closed before its turn at the TLS handshake
    post_handshake_messages,  // a connection closed for its TLS messages after the handshake
    deadline,                 // a connection closed when a step's deadline passed
    request_limits,           // a request refused for its framing or size (400, 413, 414, 417, 431)
    login_backoff,            // a request made to wait out its address's back-off
    refused_login_budget,     // a password answered with 429, unchecked
    password_checks,          // a password answered with 503, no room to check it
    keep_alive_quota,         // a connection that asked to be kept alive, closed after its quota
    count_
};

// What the service holds at the moment of a scrape, read where it is held.
struct HeldNow {
    std::size_t connections_open = 0;
    std::size_t digests_queued = 0;
    std::size_t trusted_hosts = 0;
};

// The service's metrics and their text exposition for Prometheus. Counted from the serving
// thread and the digest threads alike: every count is atomic, and the families' series are added
// under the library's own lock. Label values are what the callers give (a bounded set: routes,
// statuses, defences), escaped in the text as the format says.
class ServiceMetrics {
public:
    ServiceMetrics();
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    // A request answered or refused on `route` with the status `code` (the one the log shows).
    void request(std::string_view route, unsigned code);
    void refused(Defence defence);
    // A request answered with 401, or whose wrong password was found after its peer left.
    void refused_login();
    void digest_computed(std::uint64_t bytes, double seconds);

    // The exposition (text format 0.0.4) of every metric, the levels as they are now.
    std::string render(const HeldNow& now);

private:
    prometheus::Registry registry_;
    prometheus::Family<prometheus::Counter>& requests_;
    std::array<prometheus::Counter*, static_cast<std::size_t>(Defence::count_)> refusals_{};
    prometheus::Counter& refused_logins_;
    prometheus::Counter& digests_;
    prometheus::Counter& digest_bytes_;
    prometheus::Counter& digest_seconds_;
    prometheus::Gauge& digests_queued_;
    prometheus::Gauge& connections_open_;
    prometheus::Gauge& trusted_hosts_;
};

// The content type of the exposition.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vmr::service
