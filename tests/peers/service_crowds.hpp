#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peers/raw_tls_client.hpp"

namespace vmr::test {

// Where a crowd comes from: `addresses` loopback addresses from 127.0.0.`first` on, `per_address`
// connections from each.
struct CrowdShape {
    int first = 10;
    int addresses = 4;
    int per_address = 40;
    // Past 127.0.0.255 the addresses go on in 127.0.1.0 and so on.
    std::string source(int connection) const {
        const int n = first + connection / per_address;
        return "127.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    }
    int connections() const { return addresses * per_address; }
};

// Kept-alive TLS connections that write `payload` and then, every `pause`, write it again (or,
// with no pause, stay silent); a connection the service closes is opened again and starts over.
// The replies are read and dropped. Everything is in place when the constructor returns.
class HeldCrowd {
public:
    HeldCrowd(int port, CrowdShape shape, std::string payload, std::chrono::milliseconds pause);
    ~HeldCrowd();
    // Connections opened in all, the first ones included.
    int opened() const { return opened_; }

private:
    void open(std::size_t index);

    int port_;
    CrowdShape shape_;
    std::string payload_;
    std::vector<std::unique_ptr<RawTlsClient>> clients_;
    std::atomic<int> opened_{0};
    std::atomic<bool> done_{false};
    std::vector<std::thread> loops_;
};

// Connections that send requests with a wrong password of `password_length` bytes, one after
// another as fast as the service answers them, opening a new connection whenever one is closed.
class GuessingCrowd {
public:
    GuessingCrowd(int port, CrowdShape shape, std::size_t password_length, int threads = 4);
    ~GuessingCrowd();
    int answered() const { return answered_; }
    // Answers by status: refused logins (401), and requests held off unchecked (429, 503).
    int refused() const { return refused_; }
    int held_off() const { return held_off_; }

private:
    std::atomic<int> answered_{0};
    std::atomic<int> refused_{0};
    std::atomic<int> held_off_{0};
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// TLS handshakes, `shape.connections()` under way at any time: each is started again on a new
// connection as soon as the last one on its place ended, however it ended.
class HandshakeFlood {
public:
    HandshakeFlood(int port, CrowdShape shape);
    ~HandshakeFlood();
    int completed() const { return completed_; }
    // Handshakes the service ended before they were complete.
    int cut_short() const { return cut_short_; }

private:
    std::atomic<int> completed_{0};
    std::atomic<int> cut_short_{0};
    std::atomic<bool> done_{false};
    std::thread loop_;
};

// Wrong passwords at a steady rate, `per_second`, each on a fresh TLS connection from the next of
// the crowd's addresses in turn, as an attacker with no password would guess: the pace is the
// crowd's own, however slowly the service answers (a guess is given up after 20 s, and at most
// a few thousand are under way).
class PacedGuessing {
public:
    PacedGuessing(int port, CrowdShape shape, double per_second);
    ~PacedGuessing();
    int started() const { return started_; }
    // Answers by status: refused logins (401), and guesses held off unchecked (429, 503); and the
    // guesses closed or given up without a status.
    int refused() const { return refused_; }
    int held_off() const { return held_off_; }
    int unanswered() const { return unanswered_; }

private:
    static constexpr std::size_t kMostUnderWay = 4000;
    std::atomic<int> started_{0};
    std::atomic<int> refused_{0};
    std::atomic<int> held_off_{0};
    std::atomic<int> unanswered_{0};
    std::atomic<bool> done_{false};
    std::thread loop_;
};

// An HTTP request for /check_md5 with the given Authorization header (none when empty), body and
// extra header lines.
std::string check_md5_request(const std::string& authorization, const std::string& body = "{\"file_name\": \"t.img\"}",
                              const std::string& extra_headers = "", bool keep_alive = true);

}  // namespace vmr::test
