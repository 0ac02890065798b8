/*
 * Registers the service's Prometheus metrics in one registry and renders them as text. The
 * constructor creates the fixed series and keeps references or pointers to them, so counting an
 * event later needs no lookup, except for requests, whose series depend on route and status.
 * Counters grow as events are reported, while the gauges are written only during render(), from
 * the levels its caller passes in.
 */
#include "service/metrics/service_metrics.hpp"

#include <prometheus/text_serializer.h>

#include <sstream>

namespace vmr::service {
namespace {

// The serializer writes a HELP text as it is, so none of these holds a backslash or a line break.
constexpr const char* kPrefix = "vm_reimage_service_";

std::string named(const char* name) { return std::string(kPrefix) + name; }

// Registers a family with a single unlabelled series. The registry owns both, so the returned
// reference is good for as long as the registry lives.
prometheus::Counter& counter(prometheus::Registry& registry, const char* name, const char* help) {
    return prometheus::BuildCounter().Name(named(name)).Help(help).Register(registry).Add({});
}

prometheus::Gauge& gauge(prometheus::Registry& registry, const char* name, const char* help) {
    return prometheus::BuildGauge().Name(named(name)).Help(help).Register(registry).Add({});
}

// Indexed by the numeric value of Defence, so the order here must follow the enum exactly. A name
// too many does not compile, but one too few leaves a null pointer at the end: add the enum value
// and its name together.
constexpr std::array<const char*, static_cast<std::size_t>(Defence::count_)> kDefenceNames = {
    "allow_list",     "connections_per_peer",    "connection_table", "connection_table_made_room",
    "handshake_gate", "post_handshake_messages", "deadline",         "request_limits",
    "login_backoff",  "refused_login_budget",    "password_checks",  "keep_alive_quota",
};

}  // namespace

ServiceMetrics::ServiceMetrics()
    : requests_(prometheus::BuildCounter()
                    .Name(named("requests_total"))
                    .Help("Requests answered or refused, by route and HTTP status")
                    .Register(registry_)),
      refused_logins_(counter(registry_, "refused_logins_total", "Logins refused: missing or wrong credentials")),
      digests_(counter(registry_, "digests_total", "Template digests computed")),
      digest_bytes_(counter(registry_, "digest_bytes_total", "Bytes of templates digested")),
      digest_seconds_(counter(registry_, "digest_seconds_total", "Seconds spent computing template digests")),
      digests_queued_(gauge(registry_, "digests_queued", "Template digests waiting for a worker")),
      connections_open_(gauge(registry_, "connections_open", "Client connections open")),
      trusted_hosts_(gauge(registry_, "trusted_hosts", "Addresses trusted for a recent login")) {
    auto& refusals = prometheus::BuildCounter()
                         .Name(named("refused_total"))
                         .Help("Connections closed and requests refused or held back, by the defence that did it")
                         .Register(registry_);
    // Every defence is listed from the start, at zero, so that a rate over it is never missing.
    for (std::size_t i = 0; i < kDefenceNames.size(); ++i) refusals_[i] = &refusals.Add({{"defence", kDefenceNames[i]}});
}

// Add() returns the existing series when these labels were seen before, so the first request with
// a given route and status creates the series and later ones only raise it.
void ServiceMetrics::request(std::string_view route, unsigned code) {
    requests_.Add({{"route", std::string(route)}, {"code", std::to_string(code)}}).Increment();
}

void ServiceMetrics::refused(Defence defence) { refusals_.at(static_cast<std::size_t>(defence))->Increment(); }

void ServiceMetrics::refused_login() { refused_logins_.Increment(); }

void ServiceMetrics::digest_computed(std::uint64_t bytes, double seconds) {
    digests_.Increment();
    digest_bytes_.Increment(static_cast<double>(bytes));
    digest_seconds_.Increment(seconds);
}

// The gauges must be set before Collect(), which takes the snapshot that is serialized; between
// two renders they keep the levels of the earlier one.
std::string ServiceMetrics::render(const HeldNow& now) {
    connections_open_.Set(static_cast<double>(now.connections_open));
    digests_queued_.Set(static_cast<double>(now.digests_queued));
    trusted_hosts_.Set(static_cast<double>(now.trusted_hosts));
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, registry_.Collect());
    return std::move(text).str();
}

}  // namespace vmr::service
