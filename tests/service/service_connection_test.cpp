// The running service's connections at the edges of their life: peers that keep TLS busy after
// the handshake, connections evicted or stopped while their password check waits, and the HTTP
// paths no ordinary client takes (HEAD, Expect, a body after 100 Continue, two lengths). Loopback
// only; the hosts ask from 127.0.0.1, everyone else from other 127/8 addresses.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers/raw_tls_client.hpp"
#include "peers/service_crowds.hpp"
#include "peers/service_daemon.hpp"
#include "service/tls/tls_socket_stream.hpp"

namespace vmr {
namespace {

using test::RawTlsClient;
using test::ServiceDaemon;
using Clock = std::chrono::steady_clock;

std::string good_credentials() {
    return "Basic " + test::base64(std::string(ServiceDaemon::kUser) + ":" + ServiceDaemon::kPassword);
}

int status_of(const std::string& reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

// How many log lines match `pattern`.
std::size_t count_lines(const std::string& log, const std::string& pattern) {
    const std::regex line(pattern);
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

class ServiceConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        service.start();
        test::write_file(service.templates_dir() + "/t.img", "template");
    }
    // One request with the host's credentials on a fresh connection; its status and milliseconds.
    std::pair<int, double> host_request() const {
        const auto started = Clock::now();
        RawTlsClient client(service.port(), "127.0.0.1");
        const bool sent = client.start_tls() && client.send(test::check_md5_request(good_credentials(), "{\"file_name\": \"t.img\"}", "", false));
        const int status = sent ? status_of(client.receive_reply()) : 0;
        return {status, std::chrono::duration<double, std::milli>(Clock::now() - started).count()};
    }
    // Connections from 127.0.0.`first` on, two an address, each with a whole request whose wrong
    // password (511 bytes, tens of milliseconds of hashing each) waits for a check; the
    // connections wait for their answers. Returns once the service has read every request.
    std::vector<std::unique_ptr<RawTlsClient>> queue_slow_checks(int count, int first) const {
        const std::string wrong = "Basic " + test::base64(std::string(ServiceDaemon::kUser) + ":" + std::string(511, 'w'));
        std::vector<std::unique_ptr<RawTlsClient>> checks;
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<RawTlsClient>(service.port(), "127.0.0." + std::to_string(first + i / 2));
            EXPECT_TRUE(client->start_tls() && client->send(test::check_md5_request(wrong)));
            checks.push_back(std::move(client));
        }
        // A request without credentials is answered without a check, and only after the requests
        // that came before it were read: the serving thread takes its sockets in turn.
        RawTlsClient marker(service.port(), "127.0.0.99");
        EXPECT_TRUE(marker.start_tls() && marker.send(test::check_md5_request("")));
        EXPECT_EQ(status_of(marker.receive_reply()), 401);
        return checks;
    }

    ServiceDaemon service;
};

// A peer past the handshake that sends nothing but KeyUpdates, each asking for one back: bounded
// at 30 s or 100000 updates a connection. Without a bound per wake-up and per connection, one
// such peer held the serving thread for as long as it kept sending.
TEST_F(ServiceConnectionTest, KeyUpdateFloodsAreCutOffAndTheHostsServed) {
    for (const int attackers : {1, 2}) {
        SCOPED_TRACE(std::to_string(attackers) + " attacker(s)");
        const std::size_t lines_before = count_lines(service.log(), "TLS handshake messages after the handshake");
        std::atomic<bool> done{false};
        std::atomic<int> connections{0}, longest{0};
        std::vector<std::thread> floods;
        // Stops and joins the floods however the test ends.
        const std::unique_ptr<void, std::function<void(void*)>> join_floods(&floods, [&](void*) {
            done = true;
            for (auto& flood : floods)
                if (flood.joinable()) flood.join();
        });
        const auto until = Clock::now() + std::chrono::seconds(30);
        for (int a = 0; a < attackers; ++a)
            floods.emplace_back([&, source = "127.0.0." + std::to_string(2 + a)] {
                while (!done && Clock::now() < until && connections < 2000) {
                    RawTlsClient client(service.port(), source);
                    if (!client.start_tls()) continue;
                    ++connections;
                    const int sent = client.send_key_updates(100000);
                    int seen = longest;
                    while (sent > seen && !longest.compare_exchange_weak(seen, sent)) {}
                }
            });
        // The floods are under way before the host asks.
        ASSERT_TRUE(service.wait_for_log([&](const std::string& log) {
            return count_lines(log, "TLS handshake messages after the handshake") >= lines_before + attackers;
        }));
        std::vector<int> statuses;
        double slowest = 0;
        for (int i = 0; i < 10; ++i) {
            const auto [status, ms] = host_request();
            statuses.push_back(status);
            slowest = std::max(slowest, ms);
        }
        join_floods.get_deleter()(nullptr);
        EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end(), [](int status) { return status / 100 == 2; }))
            << testing::PrintToString(statuses);
        EXPECT_LT(longest, 100000) << "an attacker was never cut off";
        // Every cut names the same small count, whoever sent how much behind it.
        const std::string log = service.log();
        const std::size_t cut = count_lines(log, "TLS handshake messages after the handshake");
        const std::size_t cut_at_the_bound =
            count_lines(log, ": " + std::to_string(service::TlsSocketStream::kMostPostHandshakeMessages + 1) +
                                 " TLS handshake messages after the handshake");
        EXPECT_GE(cut, lines_before + attackers);
        EXPECT_EQ(cut, cut_at_the_bound);
        std::printf("%d attacker(s): %d connections cut off, host's slowest answer %.1f ms\n", attackers,
                    connections.load(), slowest);
    }
}

// An evicted connection's descriptor number goes to the next connection accepted; the answer to
// its password check, when it comes, must not follow it there.
TEST(ServiceEviction, AnEvictedConnectionsAnswerReachesNobody) {
    ::signal(SIGPIPE, SIG_IGN);
    ServiceDaemon service;
    service.limit_descriptors(64);  // a table of 32 places: the evictions start at once
    service.start();
    constexpr int kChecks = 20;
    const std::string wrong = "Basic " + test::base64(std::string(ServiceDaemon::kUser) + ":" + std::string(511, 'w'));
    // Every handshake first, then the requests back to back: their checks all wait at once, for
    // longer than the evictions below take (each wrong 511-byte password costs tens of milliseconds).
    std::vector<std::unique_ptr<RawTlsClient>> checks;
    for (int i = 0; i < kChecks; ++i) {
        checks.push_back(std::make_unique<RawTlsClient>(service.port(), "127.0.0." + std::to_string(20 + i / 2)));
        ASSERT_TRUE(checks.back()->start_tls());
    }
    RawTlsClient marker(service.port(), "127.0.0.99");
    ASSERT_TRUE(marker.start_tls());
    for (auto& check : checks) ASSERT_TRUE(check->send(test::check_md5_request(wrong)));
    // Answered without a check, after the requests sent before it were read.
    ASSERT_TRUE(marker.send(test::check_md5_request("")));
    ASSERT_EQ(status_of(marker.receive_reply()), 401);

    // Silent connections, more than the table holds: the oldest unproven, the checks', make room first.
    std::vector<std::unique_ptr<RawTlsClient>> crowd;
    for (int i = 0; i < 32 + kChecks + 8; ++i)
        crowd.push_back(std::make_unique<RawTlsClient>(service.port(), "127.0.0." + std::to_string(40 + i / 50)));
    // Every check has ended, answered or not; then one more request, served after their answers.
    const std::string checked = R"(127\.0\.0\.(2\d|30):\d+ POST /check_md5 (401|499|429|503))";
    ASSERT_TRUE(service.wait_for_log([&](const std::string& log) { return count_lines(log, checked) >= kChecks; }))
        << service.log();
    RawTlsClient last(service.port(), "127.0.0.98");
    ASSERT_TRUE(last.start_tls() && last.send(test::check_md5_request("")));
    ASSERT_EQ(status_of(last.receive_reply()), 401);

    int reached = 0;
    for (auto& silent : crowd) {
        const std::string got = silent->receive(64 * 1024, 0);
        reached += !got.empty();
    }
    EXPECT_EQ(reached, 0) << "connections that sent nothing received bytes";
    const std::string log = service.log();
    EXPECT_GT(count_lines(log, R"(127\.0\.0\.(2\d|30):\d+ POST /check_md5 499)"), 0u)
        << "no check was still waiting when its connection was evicted, so this tested nothing\n" << log;
    EXPECT_NE(log.find("admitted in place of the oldest connection"), std::string::npos);
}

// Checks still waiting when SIGTERM comes hold their connections, which hold places in the table:
// they must go before the table and the event loop do (a sanitizer build reports it otherwise).
TEST_F(ServiceConnectionTest, TermWithPasswordChecksWaitingStopsCleanly) {
    const auto checks = queue_slow_checks(20, 20);
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
    EXPECT_NE(service.log().find("stopped"), std::string::npos);
    // The last lines are the service's own, not a sanitizer's report.
    EXPECT_EQ(service.log().find("ERROR: AddressSanitizer"), std::string::npos) << service.log();
}

TEST_F(ServiceConnectionTest, HttpPathsNoOrdinaryClientTakes) {
    const std::string body = "{\"file_name\": \"t.img\"}";
    const std::string head = "POST /check_md5 HTTP/1.1\r\nHost: h\r\nAuthorization: " + good_credentials() + "\r\n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* what;
        std::string header;  // sent first
        std::string interim;  // what the service must say before the body is sent; empty: send at once
        std::string rest;
        int status;  // 2: any success
        bool body_in_reply;
    };
    const Case cases[] = {
        {"HEAD: the length of the reply, no body",
         "HEAD /check_md5 HTTP/1.1\r\nHost: h\r\nAuthorization: " + good_credentials() + "\r\n" + length +
             "Connection: close\r\n\r\n",
         "", body, 405, false},
        {"Expect other than 100-continue", head + length + "Expect: 200-ok\r\nConnection: close\r\n\r\n", "", body,
         417, true},
        {"the body after 100 Continue", head + length + "Expect: 100-continue\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n", body, 2, true},
        // Read one way by anyone, so it may be taken as one.
        {"two Content-Lengths that agree", head + length + length + "Connection: close\r\n\r\n", "", body, 2, true},
        {"two Content-Lengths that differ", head + length + "Content-Length: 3\r\nConnection: close\r\n\r\n", "", body,
         400, true},
    };
    for (const auto& c : cases) {
        RawTlsClient client(service.port(), "127.0.0.1");
        ASSERT_TRUE(client.start_tls()) << c.what;
        ASSERT_TRUE(client.send(c.header)) << c.what;
        if (!c.interim.empty()) {
            const std::string interim = client.receive(c.interim.size());
            EXPECT_EQ(interim, c.interim) << c.what;
        }
        client.send(c.rest);
        const std::string reply = client.receive_reply();
        const int status = status_of(reply);
        EXPECT_EQ(c.status == 2 ? status / 100 : status, c.status) << c.what << ": " << reply.substr(0, 300);
        const std::size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.what;
        if (c.body_in_reply) {
            EXPECT_NE(reply.find("{", end), std::string::npos) << c.what << ": " << reply;
            continue;
        }
        // What came until the service closed the connection, after the reply's header.
        EXPECT_EQ(reply.substr(end + 4) + client.receive(), "") << c.what;
        EXPECT_EQ(reply.find("Content-Length: 0"), std::string::npos) << c.what << ": " << reply;
    }
}

}  // namespace
}  // namespace vmr
