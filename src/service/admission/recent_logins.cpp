#include "service/admission/recent_logins.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/atomic_file.hpp"
#include "service/service_log.hpp"

namespace vmr::service {
namespace {

using nlohmann::json;

// A saved time is brought up to date at most this often: a host asking every minute rewrites the
// file once an hour, not once a minute, and loses at most this much of its login's age to a restart.
constexpr auto kSavedTimeRefreshedAfter = std::chrono::hours(1);

// Each entry is an address and a time: far below this however many there are.
constexpr std::size_t kMostFileBytes = 1 << 20;
// Far in the future, and no later than the wall clock can hold: its count of nanoseconds is
// 64 bits, so a time past 2262 would overflow it.
constexpr std::int64_t kLatestSeconds =
    std::min(std::int64_t{1} << 34,
             std::int64_t{std::chrono::duration_cast<std::chrono::seconds>(RecentLogins::WallClock::duration::max()).count()});

std::int64_t seconds_of(RecentLogins::WallClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

RecentLogins::RecentLogins(std::string file, std::size_t most, Clock::duration kept)
    : file_(std::move(file)), most_(most), kept_(kept) {}

std::expected<void, StateFileProblem> RecentLogins::load(Clock::time_point now, WallClock::time_point wall_now) {
    hosts_.clear();
    if (file_.empty()) return {};
    const auto read = read_state_file(file_, kMostFileBytes);
    if (!read) return std::unexpected(read.error());
    if (!*read) return {};
    try {
        const json state = json::parse(**read);
        for (const auto& item : state.at("hosts")) {
            // Written back as the address parses, so one host is one entry however it was spelled.
            const std::string address = boost::asio::ip::make_address(item.at("address").get<std::string>()).to_string();
            const auto seconds = item.at("last_login").get<std::int64_t>();
            if (seconds < 0 || seconds > kLatestSeconds) throw std::runtime_error("a time out of range");
            const auto saved = WallClock::time_point(std::chrono::seconds(seconds));
            // A clock set back since then makes no login younger than now.
            const auto age = std::max(WallClock::duration::zero(), wall_now - saved);
            if (age >= kept_) continue;
            const auto at = now - std::chrono::duration_cast<Clock::duration>(age);
            auto& host = hosts_[address];
            host.last_login = host.saved_login = std::max(host.last_login, at);
        }
    } catch (const std::exception& e) {
        hosts_.clear();
        return std::unexpected(StateFileProblem{"is not usable (" + std::string(e.what()) + ")"});
    }
    // The youngest ones, should the file hold more than are kept.
    while (hosts_.size() > most_)
        hosts_.erase(std::min_element(hosts_.begin(), hosts_.end(), [](const auto& a, const auto& b) {
            return a.second.last_login < b.second.last_login;
        }));
    return {};
}

void RecentLogins::remove_leftovers() const {
    if (!file_.empty()) remove_replacement_leftovers(file_);
}

bool RecentLogins::contains(const std::string& address, Clock::time_point now) const {
    const auto found = hosts_.find(address);
    return found != hosts_.end() && now - found->second.last_login < kept_;
}

void RecentLogins::forget_old(Clock::time_point now) {
    std::erase_if(hosts_, [&](const auto& entry) { return now - entry.second.last_login >= kept_; });
    if (hosts_.size() < most_) return;
    hosts_.erase(std::min_element(hosts_.begin(), hosts_.end(), [](const auto& a, const auto& b) {
        return a.second.last_login < b.second.last_login;
    }));
}

void RecentLogins::logged_in(const std::string& address, Clock::time_point now, WallClock::time_point wall_now) {
    auto found = hosts_.find(address);
    if (found == hosts_.end()) {
        forget_old(now);
        found = hosts_.emplace(address, Host{now, Clock::time_point{}}).first;
    }
    found->second.last_login = now;
    const bool new_or_stale = found->second.saved_login == Clock::time_point{} ||
                              now - found->second.saved_login >= kSavedTimeRefreshedAfter;
    if (new_or_stale) save(now, wall_now);
}

void RecentLogins::save(Clock::time_point now, WallClock::time_point wall_now) {
    if (file_.empty()) return;
    json hosts = json::array();
    for (const auto& [address, host] : hosts_)
        hosts.push_back({{"address", address},
                         {"last_login", seconds_of(wall_now - std::chrono::duration_cast<WallClock::duration>(
                                                                    now - host.last_login))}});
    // Tried again only when the next address is new or stale: a full disk costs a line now and then.
    for (auto& [address, host] : hosts_) host.saved_login = host.last_login;
    if (auto written = replace_file_atomically(file_, json{{"hosts", hosts}}.dump(1) + "\n", 0640); !written)
        log_line("warning: trusted hosts file " + file_ + ": " + written.error().message +
                 "; the hosts that logged in lately are strangers again after a restart");
}

}  // namespace vmr::service
