#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <string>

#include "service/state_file.hpp"

namespace vmr::service {

// The addresses that logged in lately, each until it has not logged in for a while, and at most
// so many (the longest unseen goes first). Kept with the service's state, so that a restart does
// not make every host a stranger to the defences against crowds: the file is replaced atomically
// when an address is new or its saved time has grown stale, never on every login, and holds wall-
// clock times, so an address's age runs on while the service is down. Neither a password nor
// anything derived from one is kept. Used from the one thread that serves connections.
class RecentLogins {
public:
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;

    // `file` empty: kept in memory only.
    RecentLogins(std::string file, std::size_t most, Clock::duration kept);

    // Takes up the addresses saved by the last run, aged by the wall clock meanwhile; a missing
    // file is no address. A file that cannot be used costs only the logins it held.
    std::expected<void, StateFileProblem> load(Clock::time_point now, WallClock::time_point wall_now);
    // Removes what a killed service left of the file's replacements; only once no other instance
    // can be writing it.
    void remove_leftovers() const;

    bool contains(const std::string& address, Clock::time_point now) const;
    // A login from `address` was accepted. A failure to save is logged: it costs only the logins
    // known after a restart.
    void logged_in(const std::string& address, Clock::time_point now, WallClock::time_point wall_now);

    std::size_t size() const { return hosts_.size(); }

private:
    struct Host {
        Clock::time_point last_login;
        Clock::time_point saved_login;  // the time the file holds for it
    };
    void forget_old(Clock::time_point now);
    void save(Clock::time_point now, WallClock::time_point wall_now);

    std::string file_;
    std::size_t most_;
    Clock::duration kept_;
    std::map<std::string, Host> hosts_;
};

}  // namespace vmr::service
