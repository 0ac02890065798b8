// The service against clients that do not play fair: oversized and endless requests without
// credentials, floods of idle and trickling connections, repeated wrong passwords, weak TLS. All
// on loopback, bounded in connections and bytes; peers come from several 127.0.0.x addresses so
// that the per-peer limit does not hide the in-all behaviour. Each test waits for what the service
// answers, logs or counts; the time limits of those waits only keep a broken test from hanging.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers/hostile_crowd.hpp"
#include "peers/raw_tls_client.hpp"
#include "peers/service_crowds.hpp"
#include "peers/service_daemon.hpp"
#include "service/http/http_limits.hpp"
#include "support/process_usage.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vmr {
namespace {

using test::HostileCrowd;
using test::RawTlsClient;
using test::RssWatch;
using test::ServiceDaemon;
namespace limits = service::limits;

// The service's ceiling. A sanitizer build keeps shadow memory and a quarantine of freed blocks
// beside what the service itself holds; its ceiling still lies far below what an unbounded
// buffer would reach with the hundreds of MiB these tests send.
// gcc says so with __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VMR_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VMR_WITH_ASAN 1
#endif
#endif
#if defined(VMR_WITH_ASAN)
constexpr long kRssCeilingKib = 256 * 1024;
#else
constexpr long kRssCeilingKib = 64 * 1024;
#endif

// How long a wait for the service may take before the test calls it broken: far beyond any of its
// own deadlines, so a loaded machine never reaches it.
constexpr int kHangGuardMs = 60000;

std::string request(const std::string& name, const std::string& authorization, bool keep_alive = false) {
    const std::string body = "{\"file_name\": \"" + name + "\"}";
    return "POST /check_md5 HTTP/1.1\r\nHost: localhost\r\n" +
           (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (keep_alive ? "" : "Connection: close\r\n") + "\r\n" + body;
}

std::string good_credentials() {
    return "Basic " + test::base64(std::string(ServiceDaemon::kUser) + ":" + ServiceDaemon::kPassword);
}

int status_of(const std::string& reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

// Starts a service of a test's own with the template the hosts ask for; `clock_factor` as for
// ServiceDaemon::scale_clock (0: the real clock).
void start_serving(ServiceDaemon& service, double clock_factor = 0) {
    ::signal(SIGPIPE, SIG_IGN);
    if (clock_factor > 0) service.scale_clock(clock_factor);
    service.start();
    test::write_file(service.templates_dir() + "/t.img", "template");
}

class HostileClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    void SetUp() override {
        service.start();
        test::write_file(service.templates_dir() + "/t.img", "template");
    }
    // One authenticated request on a connection of its own; its status.
    int authenticated_request(const std::string& source = "127.0.0.1") {
        RawTlsClient client(service.port(), source);
        if (!client.start_tls()) return 0;
        client.send(request("t.img", good_credentials()));
        return status_of(client.receive_reply(kHangGuardMs));
    }

    ServiceDaemon service;
};

// The same with the service's clock going five times slower, for tests that must act within one of
// its deadlines or waits: they then have five times as long, however loaded the machine.
class SlowClockHostileTest : public HostileClientTest {
protected:
    void SetUp() override {
        service.scale_clock(0.2);
        HostileClientTest::SetUp();
    }
};

TEST_F(HostileClientTest, OversizedRequestsWithoutCredentialsAreCutShort) {
    struct Case {
        const char* what;
        std::string head;
        std::string filler;  // sent again and again after the head until the service stops reading
        int status;          // the reply expected; 0: any 4xx or a closed connection
    };
    const Case cases[] = {
        {"chunked body", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1000\r\n" + std::string(4096, 'a') + "\r\n", 413},
        {"body without a length", "POST /check_md5 HTTP/1.1\r\nHost: h\r\n\r\n", std::string(65536, 'a'), 401},
        {"declared length too large", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nContent-Length: 268435456\r\n\r\n",
         std::string(65536, 'a'), 413},
        {"header lines", "POST /check_md5 HTTP/1.1\r\nHost: h\r\n", "X-A: b\r\n", 431},
        {"endless header line", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nX-Long: ", std::string(65536, 'a'), 431},
        {"endless request target", "POST /", std::string(65536, 'a'), 414},
        {"one chunk too large", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         "10000000\r\n" + std::string(65536, 'a'), 413},
    };
    constexpr size_t kMost = 256u << 20;
    for (const auto& c : cases) {
        RssWatch rss(service.pid());
        RawTlsClient client(service.port());
        ASSERT_TRUE(client.start_tls()) << c.what;
        size_t sent = 0;
        bool open = client.send(c.head);
        std::string filler = c.filler;
        while (filler.size() < 65536) filler += c.filler;
        while (open && sent < kMost) {
            open = client.send(filler);
            if (open) sent += filler.size();
        }
        const std::string reply = client.receive_reply(kHangGuardMs);
        EXPECT_LT(sent, 32u << 20) << c.what << ": the service kept reading";
        if (c.status) {
            EXPECT_EQ(status_of(reply), c.status) << c.what << ": " << reply.substr(0, 200) << "\n" << service.log();
        }
        EXPECT_TRUE(client.closed_by_server(kHangGuardMs)) << c.what;
        EXPECT_LT(rss.peak(), kRssCeilingKib) << c.what;
    }
    // Still serving, and every refusal left a log line.
    EXPECT_EQ(authenticated_request() / 100, 2);
    EXPECT_NE(service.log().find(" 431 "), std::string::npos) << service.log();
}

// Framing that a proxy in front of the service might read otherwise than the service does.
TEST_F(HostileClientTest, AmbiguousFramingIsRefused) {
    const std::string body = "{\"file_name\": \"t.img\"}";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::string chunked_body = size + ("\r\n" + body) + "\r\n0\r\n\r\n";
    const std::string rest = "Authorization: " + good_credentials() + "\r\nConnection: close\r\n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;  // answered as any request with these credentials; else 400
    };
    const Case cases[] = {
        {"HTTP/1.1 with one Host", "POST /check_md5 HTTP/1.1\r\nHost: h\r\n" + rest + length, true},
        {"HTTP/1.0 without Host", "POST /check_md5 HTTP/1.0\r\n" + rest + length, true},
        {"chunked alone, in any case", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n" + rest +
                                           "\r\n" + chunked_body, true},
        {"HTTP/1.1 without Host", "POST /check_md5 HTTP/1.1\r\n" + rest + length, false},
        {"two Host headers", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nHost: h\r\n" + rest + length, false},
        {"HTTP/1.0 with two Host headers", "POST /check_md5 HTTP/1.0\r\nHost: h\r\nHost: i\r\n" + rest + length, false},
        {"identity, chunked", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, chunked\r\n" + rest +
                                  "\r\n" + chunked_body, false},
        {"a coding but chunked", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n" + rest + length, false},
        {"a coding, then chunked", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n"
                                   "Transfer-Encoding: chunked\r\n" + rest + "\r\n" + chunked_body, false},
        {"chunked twice", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                          "Transfer-Encoding: chunked\r\n" + rest + "\r\n" + chunked_body, false},
        {"chunked and a length", "POST /check_md5 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n" + rest +
                                     "Content-Length: 5\r\n\r\n" + chunked_body, false},
    };
    for (const auto& c : cases) {
        RawTlsClient client(service.port());
        ASSERT_TRUE(client.start_tls()) << c.what;
        client.send(c.bytes);
        const std::string reply = client.receive_reply();
        const int status = status_of(reply);
        EXPECT_TRUE(c.accepted ? status / 100 == 2 : status == 400) << c.what << ": " << reply.substr(0, 200);
    }
}

TEST_F(HostileClientTest, ARangeHeaderChangesNothing) {
    std::string ranges = "bytes=0-0";
    for (int i = 1; i < 600; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
    RawTlsClient client(service.port());
    ASSERT_TRUE(client.start_tls());
    client.send("POST /check_md5 HTTP/1.1\r\nHost: h\r\nRange: " + ranges + "\r\nContent-Length: 0\r\n\r\n");
    const std::string reply = client.receive_reply();
    EXPECT_EQ(status_of(reply), 401) << reply.substr(0, 200);
    EXPECT_LT(reply.size(), 1024u);
    EXPECT_EQ(reply.find("multipart"), std::string::npos);
}

TEST_F(SlowClockHostileTest, AuthenticatedRequestsAreAnsweredAmongIdleAndTricklingConnections) {
    RssWatch rss(service.pid());
    HostileCrowd crowd(service.port(), 1000, 200, 10);
    EXPECT_EQ(crowd.failed_handshakes(), 0) << service.log();
    const auto crowd_held = [&] { return test::open_descriptors(service.pid()) > 1000; };
    EXPECT_TRUE(test::poll_until(crowd_held))
        << "the crowd was not held open, so it tested nothing\n" << service.log();

    for (int i = 0; i < 20; ++i) {
        const int status = authenticated_request();
        EXPECT_TRUE(status == 200 || status == 202) << status;
    }
    // Answered while the crowd was still held, so before the service's deadlines let it go: the
    // requests were not served only as the crowd's connections ended.
    EXPECT_TRUE(crowd_held()) << test::open_descriptors(service.pid()) << " descriptors open";
    EXPECT_LT(rss.peak(), kRssCeilingKib);

    // The deadlines end the crowd's connections although the clients hold them open.
    EXPECT_TRUE(test::poll_until([&] { return test::open_descriptors(service.pid()) < 64; }))
        << test::open_descriptors(service.pid()) << " descriptors still open";
}

// The crowd here never ends on its own: hosts' connections kept busy with a request a second,
// each answered, which no deadline ends for a minute. A service that waited for its connections
// to end would be killed by the daemon's watchdog instead of exiting by itself. The service's
// clock runs slower, so that its idle peers are all still held (their first byte is due after
// 25 s) when a loaded machine has only just opened the last of the busy ones.
TEST_F(SlowClockHostileTest, TermUnderLoadEndsWithoutWaitingForTheCrowdWithTheStateFileWhole) {
    authenticated_request();
    ASSERT_TRUE(test::wait_for_file_text(service.state_file(), "t.img")) << service.log();
    HostileCrowd idle(service.port(), 200, 50, 10);
    test::HeldCrowd busy(service.port(), {1, 2, 60}, test::check_md5_request(good_credentials()),
                         std::chrono::milliseconds(1000));  // deliberately slow peers: one request a second each
    ASSERT_TRUE(test::poll_until([&] { return test::open_descriptors(service.pid()) > 300; })) << service.log();
    EXPECT_EQ(service.stop(SIGTERM), 0) << "killed: it waited for its connections";
    const auto state = nlohmann::json::parse(test::read_file(service.state_file()));
    EXPECT_EQ(state["digests"].size(), 1u) << state.dump();
}

// With the service's clock slower, the first of the 64 held connections (which send nothing) is
// not closed for want of its first byte before the last is open, however loaded the machine.
TEST_F(SlowClockHostileTest, ConnectionsBeyondThePerPeerLimitAreRefusedAtOnce) {
    std::vector<RawTlsClient> held;
    for (int i = 0; i < 64; ++i) held.emplace_back(service.port(), "127.0.0.9");
    RawTlsClient excess(service.port(), "127.0.0.9");
    EXPECT_TRUE(excess.closed_by_server(kHangGuardMs));
    // Closed at accept, and the only one: the 64 before it were all admitted.
    EXPECT_TRUE(service.wait_for_log("127.0.0.9:")) << "the refusal is logged";
    EXPECT_NE(service.log().find("64 already open from that address (1 refused and 0 admitted"), std::string::npos)
        << service.log();
    // Others are served meanwhile.
    EXPECT_EQ(authenticated_request() / 100, 2);
}

// A request made to wait out a back-off is answered with its connection closed, though it asked to
// keep it: that is how a test sees the wait without timing it (how long each wait is, and that it
// doubles, the back-off's own tests show with their clock).
bool made_to_wait(const std::string& reply) { return reply.find("Connection: close") != std::string::npos; }

TEST_F(HostileClientTest, RepeatedFailedLoginsSlowThatPeerDownOnly) {
    const std::string wrong = "Basic " + test::base64(std::string(ServiceDaemon::kUser) + ":wrong");
    const auto reply_to = [&](const std::string& source, const std::string& authorization) {
        RawTlsClient client(service.port(), source);
        EXPECT_TRUE(client.start_tls());
        client.send(request("t.img", authorization, true));
        return client.receive_reply(kHangGuardMs);
    };
    for (int i = 0; i < limits::kFreeLoginFailures; ++i) {
        const std::string reply = reply_to("127.0.0.7", wrong);
        EXPECT_EQ(status_of(reply), 401) << reply;
        EXPECT_FALSE(made_to_wait(reply)) << "failure " << i + 1 << " is free";
    }
    for (int i = 0; i < 2; ++i) {
        const std::string reply = reply_to("127.0.0.7", wrong);
        EXPECT_EQ(status_of(reply), 401) << reply;
        EXPECT_TRUE(made_to_wait(reply)) << "failure " << limits::kFreeLoginFailures + i + 1 << " waits";
    }
    const std::string other = reply_to("127.0.0.8", good_credentials());
    EXPECT_EQ(status_of(other) / 100, 2);
    EXPECT_FALSE(made_to_wait(other)) << "another peer does not wait";
    const std::string log = service.log();
    const size_t first = log.find("failed logins");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("failed logins", first + 1), std::string::npos) << "logged once per burst:\n" << log;
}

// Wrong passwords from several addresses, each within its free failures: past the budget of
// refused logins they are answered at once without a check, while a host that logged in before is
// still checked (here with its credentials written another way, so they are not known already).
// The service's clock runs a hundred times slower, so its budget grows back by a refusal every
// ten seconds: the test outpaces it by far wherever it runs.
TEST(ServiceBudgetSlowClock, RefusedLoginsAcrossAllAddressesHaveOneBudget) {
    ServiceDaemon service;
    start_serving(service, 0.01);
    RawTlsClient first(service.port());
    ASSERT_TRUE(first.start_tls());
    first.send(request("t.img", good_credentials()));
    ASSERT_EQ(status_of(first.receive_reply(kHangGuardMs)) / 100, 2);

    const std::string wrong = "Basic " + test::base64(std::string(ServiceDaemon::kUser) + ":wrong");
    std::vector<int> statuses;
    std::string spent_reply;
    // A few requests on one connection from each address, fewer than its free failures, until the
    // budget is spent; a 429 closes its connection.
    for (int address = 20; address < 40 && spent_reply.empty(); ++address) {
        RawTlsClient client(service.port(), "127.0.0." + std::to_string(address));
        ASSERT_TRUE(client.start_tls());
        for (int i = 0; i < limits::kFreeLoginFailures / 2 && spent_reply.empty(); ++i) {
            client.send(request("t.img", wrong, true));
            const std::string reply = client.receive_reply(kHangGuardMs);
            statuses.push_back(status_of(reply));
            if (statuses.back() == 429) spent_reply = reply;
        }
    }
    const auto refused = std::count(statuses.begin(), statuses.end(), 401);
    EXPECT_GE(refused, limits::kRefusedLoginsSaved - limits::kRefusedLoginsKeptForLoggedIn) << "the budget saved up is spent first";
    EXPECT_LE(refused, limits::kRefusedLoginsSaved + 1) << "no more than the budget and what grew back meanwhile";
    EXPECT_EQ(refused + std::count(statuses.begin(), statuses.end(), 429), std::ssize(statuses));
    EXPECT_NE(spent_reply.find("Retry-After: " + std::to_string(limits::kRefusedLoginRetryAfterSeconds)),
              std::string::npos)
        << "no request was held to the budget: " << spent_reply << "\n" << service.log().substr(0, 3000);

    RawTlsClient host(service.port());
    ASSERT_TRUE(host.start_tls());
    host.send(request("t.img", "basic " + good_credentials().substr(6)));
    EXPECT_EQ(status_of(host.receive_reply(kHangGuardMs)) / 100, 2);
}

// A guesser behind the same address as a host: the host's success does not clear the guesser's
// failures, and the host's known credentials are not slowed by them. A request made to wait is
// answered with the connection closed, though it asked to keep it.
TEST_F(HostileClientTest, AHostsSuccessDoesNotClearTheFailuresOfItsAddress) {
    const std::string wrong = "Basic " + test::base64(std::string(ServiceDaemon::kUser) + ":wrong");
    const auto reply_to = [&](const std::string& authorization) {
        RawTlsClient client(service.port(), "127.0.0.6");
        EXPECT_TRUE(client.start_tls());
        client.send(request("t.img", authorization, true));
        return client.receive_reply(kHangGuardMs);
    };
    const auto waited = made_to_wait;
    for (int i = 0; i < limits::kFreeLoginFailures; ++i) EXPECT_EQ(status_of(reply_to(wrong)), 401);
    EXPECT_EQ(status_of(reply_to(good_credentials())) / 100, 2);
    const std::string again = reply_to(good_credentials());
    EXPECT_EQ(status_of(again) / 100, 2);
    EXPECT_FALSE(waited(again)) << again;
    const std::string guess = reply_to(wrong);
    EXPECT_EQ(status_of(guess), 401);
    EXPECT_TRUE(waited(guess)) << guess;
}

// Peers whose requests wait out their back-off and who then go away: each is noticed while it
// waits (logged as 499), and the places they held are free again for that address.
TEST_F(SlowClockHostileTest, APeerThatGoesAwayDuringItsBackoffGivesItsPlaceBackAtOnce) {
    const std::string wrong = "Basic " + test::base64(std::string(ServiceDaemon::kUser) + ":wrong");
    for (int i = 0; i < limits::kFreeLoginFailures; ++i) {
        RawTlsClient client(service.port(), "127.0.0.5");
        ASSERT_TRUE(client.start_tls());
        client.send(request("t.img", wrong));
        ASSERT_EQ(status_of(client.receive_reply()), 401);
    }
    {
        // Three more, at once, each waiting its first second: from then on each request waits
        // 8 s by the service's clock, 40 s by the real one, far longer than the rest of the test
        // takes to act.
        std::vector<RawTlsClient> more;
        for (int i = 0; i < 3; ++i) {
            more.emplace_back(service.port(), "127.0.0.5");
            ASSERT_TRUE(more.back().start_tls());
            more.back().send(request("t.img", wrong));
        }
        for (auto& client : more) ASSERT_EQ(status_of(client.receive_reply(kHangGuardMs)), 401);
    }
    const auto gone = [](const std::string& log) {
        size_t count = 0;
        for (size_t at = log.find(" 499 "); at != std::string::npos; at = log.find(" 499 ", at + 1)) ++count;
        return count;
    };
    {
        std::vector<RawTlsClient> waiting;
        for (size_t i = 0; i < limits::kConnectionsPerPeer; ++i) {
            waiting.emplace_back(service.port(), "127.0.0.5");
            // TLS 1.2: no session tickets follow the handshake, so nothing is left unread and
            // closing sends no reset.
            ASSERT_TRUE(waiting.back().start_tls({TLS1_2_VERSION, ""})) << i;
            waiting.back().send(request("t.img", wrong, true));
        }
    }
    EXPECT_TRUE(service.wait_for_log([&](const std::string& log) { return gone(log) == limits::kConnectionsPerPeer; }))
        << gone(service.log()) << " of " << limits::kConnectionsPerPeer << " noticed\n" << service.log().substr(0, 3000);
    RawTlsClient after(service.port(), "127.0.0.5");
    EXPECT_TRUE(after.start_tls()) << "the address's places are still held";
}

TEST_F(HostileClientTest, TlsOffersOnlyForwardSecrecyWithAuthenticatedEncryption) {
    struct Case {
        const char* what;
        RawTlsClient::TlsOptions options;
        bool accepted;
    };
    const Case cases[] = {
        {"TLS 1.3", {}, true},
        {"TLS 1.2 ECDHE AES-GCM", {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
        {"TLS 1.2 ECDHE ChaCha20-Poly1305", {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
        {"TLS 1.2 ECDHE AES-CBC", {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA"}, false},
        {"TLS 1.2 ECDHE AES-CBC-SHA384", {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384"}, false},
        {"TLS 1.1", {TLS1_1_VERSION, "ALL:@SECLEVEL=0"}, false},
    };
    for (const auto& c : cases) {
        RawTlsClient client(service.port());
        EXPECT_EQ(client.start_tls(c.options), c.accepted) << c.what;
    }
}

TEST_F(HostileClientTest, KeptAliveRequestsAreAnsweredWithoutWaitingForAnAck) {
    RawTlsClient client(service.port());
    ASSERT_TRUE(client.start_tls());
    for (int i = 0; i < 10; ++i) {
        client.send(request("t.img", good_credentials(), true));
        ASSERT_EQ(status_of(client.receive_reply()) / 100, 2);
    }
    // A reply written in pieces would otherwise wait, from its second piece on, for the client's
    // delayed acknowledgement of the first.
    EXPECT_EQ(client.server_end_sends_at_once(service.pid()), std::optional<bool>(true));
}

// A crowd of digests asked for while the one worker is busy: as many queued digests as the queue
// takes, under a descriptor limit whose reserve (64 kept free beside the connections) is far smaller.
TEST(ServiceDescriptors, QueuedDigestsLeaveTheDescriptorsToTheConnections) {
    ::signal(SIGPIPE, SIG_IGN);
    ServiceDaemon service("", 1);
    service.limit_descriptors(192);
    service.start();
    // Deliberately slow: a sparse terabyte keeps the worker reading zeros far longer than the
    // test runs, so every other digest stays queued; it is abandoned when the service stops.
    const std::string big = service.templates_dir() + "/big.img";
    test::write_file(big, "");
    std::filesystem::resize_file(big, 1ull << 40);
    constexpr int kQueued = 250;
    for (int i = 0; i < kQueued; ++i) test::write_file(service.templates_dir() + "/t" + std::to_string(i), "t");

    std::optional<RawTlsClient> client;
    const auto ask = [&](const std::string& name) {
        // A connection the service closes (at a cap on its requests, say) is replaced once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!client) {
                client.emplace(service.port());
                if (!client->start_tls()) {
                    client.reset();
                    continue;
                }
            }
            if (client->send(request(name, good_credentials(), true)))
                if (const int status = status_of(client->receive_reply())) return status;
            client.reset();
        }
        return 0;
    };
    ASSERT_EQ(ask("big.img"), 202);
    ASSERT_TRUE(service.wait_for_log("digest started: " + big)) << service.log();
    std::map<int, int> statuses;
    for (int i = 0; i < kQueued; ++i) ++statuses[ask("t" + std::to_string(i))];
    EXPECT_EQ(statuses, (std::map<int, int>{{202, kQueued}})) << service.log().substr(0, 4000);
    EXPECT_LT(test::open_descriptors(service.pid()), 64) << "the queue holds descriptors";
}

// However busy a peer keeps its connection, it ends after so many requests: the last reply says so.
// With the service's clock slower, a loaded machine that takes long over the hundred requests does
// not reach the connection's age limit first (60 s by the service's clock, 300 s here).
TEST_F(SlowClockHostileTest, AConnectionEndsAfterItsQuotaOfRequests) {
    RawTlsClient client(service.port());
    ASSERT_TRUE(client.start_tls());
    for (int i = 1; i <= limits::kRequestsPerConnection; ++i) {
        ASSERT_TRUE(client.send(request("t.img", good_credentials(), true))) << "request " << i;
        const std::string reply = client.receive_reply();
        ASSERT_EQ(status_of(reply) / 100, 2) << "request " << i;
        ASSERT_EQ(reply.find("Connection: close") != std::string::npos, i == limits::kRequestsPerConnection)
            << "request " << i << ": " << reply;
    }
    EXPECT_TRUE(client.closed_by_server(kHangGuardMs));
}

// The hosts' side while a crowd runs: a client on an address of its own asking again and again,
// each time on a fresh connection, as the tool does: at least `count` requests, and more until
// `crowd_done` says the crowd has done enough meanwhile (at most 50 times as many). The statuses of
// its requests, 0 for none.
std::vector<int> host_requests(const ServiceDaemon& service, int count,
                               const std::function<bool()>& crowd_done = [] { return true; }) {
    std::vector<int> statuses;
    for (int i = 0; i < count || (!crowd_done() && i < 50 * count); ++i) {
        RawTlsClient client(service.port(), "127.0.0.1");
        const bool open = client.start_tls() && client.send(request("t.img", good_credentials()));
        statuses.push_back(open ? status_of(client.receive_reply()) : 0);
    }
    return statuses;
}

void expect_all_answered(const std::vector<int>& statuses, const std::string& what, const ServiceDaemon& service) {
    for (size_t i = 0; i < statuses.size(); ++i)
        EXPECT_EQ(statuses[i] / 100, 2) << what << ": request " << i + 1 << " got " << statuses[i] << "\n"
                                        << service.log().substr(0, 4000);
}

// Strangers holding more connections than the table has places, in three ways, each within the
// per-address limit. The service runs with a small descriptor limit, so its table has 128 places
// (the limit less the 64 descriptors it keeps free).
TEST(ServiceCrowds, HeldConnectionsNeverLockTheHostsOut) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string pipelined;
    for (int i = 0; i < 300; ++i) pipelined += test::check_md5_request("");
    struct Case {
        const char* what;
        std::string payload;
        // Between one request and the next on a connection (deliberately slow peers, as a crowd
        // holding its places cheaply is); 0: written once.
        std::chrono::milliseconds pause;
    };
    const Case cases[] = {
        {"a cheap request now and then", test::check_md5_request(""), std::chrono::milliseconds(1000)},
        {"requests at the header and body limits",
         test::check_md5_request("", "{}" + std::string(8000, ' '), "X-Fill: " + std::string(7000, 'a') + "\r\n"),
         std::chrono::milliseconds(1000)},
        {"300 pipelined requests, then silence", pipelined, std::chrono::milliseconds(0)},
    };
    constexpr test::CrowdShape kCrowd{10, 4, 40};
    for (const auto& c : cases) {
        ServiceDaemon service;
        service.limit_descriptors(192);
        service.start();
        test::write_file(service.templates_dir() + "/t.img", "template");
        RssWatch rss(service.pid());
        test::HeldCrowd crowd(service.port(), kCrowd, c.payload, c.pause);
        expect_all_answered(host_requests(service, 10), c.what, service);
        // The crowd opens its connections again as the service closes them: some of its first ones
        // may have been closed to make room before they were whole.
        EXPECT_TRUE(test::poll_until([&] { return crowd.opened() >= kCrowd.connections(); }))
            << c.what << ": " << crowd.opened() << " opened";
        EXPECT_TRUE(service.wait_for_log("admitted in place of the oldest connection"))
            << c.what << ": the table was never full, so this tested nothing\n" << service.log().substr(0, 4000);
        EXPECT_LT(rss.peak(), kRssCeilingKib) << c.what;
    }
}

// Kept-alive connections of hosts, answered and waiting for their next request: what each costs
// the service, measured as the growth of its resident memory over a few hundred of them. With
// TLS buffers kept while a connection waits, this was over 80 KiB; without, under 20. The
// service's clock runs a hundred times slower: however long a loaded machine takes to open them
// all, none of the first is closed as idle before the last is held (their idle deadline is then
// longer than the test may run).
TEST(ServiceCrowdsSlowClock, HeldConnectionsHoldNoTlsBuffersWhileTheyWait) {
    ServiceDaemon service;
    start_serving(service, 0.01);
    constexpr test::CrowdShape kHosts{20, 8, 64};
    // Each address logs in once first, so its handshakes are not spaced out as strangers' are: the
    // trusted addresses' burst (one for each trusted host the service keeps) takes all of them.
    for (int address = 0; address < kHosts.addresses; ++address) {
        RawTlsClient client(service.port(), kHosts.source(address * kHosts.per_address));
        ASSERT_TRUE(client.start_tls());
        client.send(request("t.img", good_credentials()));
        ASSERT_EQ(status_of(client.receive_reply()) / 100, 2);
    }
    const long before = test::resident_kib(service.pid());
    std::vector<RawTlsClient> held;
    for (int i = 0; i < kHosts.connections(); ++i) {
        held.emplace_back(service.port(), kHosts.source(i));
        ASSERT_TRUE(held.back().start_tls()) << i;
        held.back().send(request("t.img", good_credentials(), true));
        ASSERT_EQ(status_of(held.back().receive_reply()) / 100, 2) << i;
    }
    const long after = test::resident_kib(service.pid());
    ASSERT_GE(test::open_descriptors(service.pid()), kHosts.connections()) << "the connections were not all held";
    EXPECT_LT((after - before) / kHosts.connections(), 32) << before << " KiB before, " << after << " KiB after";
}

// Wrong long passwords from many addresses at once: each costs a password hash, which runs on
// threads of its own, and the host's credentials, accepted once, cost none. The service's clock
// runs at half speed, so the crowd, hundreds of guesses a second, outpaces its budget of refused
// logins (5 a second then) by far wherever it runs.
TEST(ServiceCrowdsSlowClock, WrongPasswordsFromManyAddressesLeaveTheHostsServed) {
    ServiceDaemon service;
    start_serving(service, 0.5);
    expect_all_answered(host_requests(service, 1), "before the crowd", service);
    test::GuessingCrowd crowd(service.port(), {10, 200, 2}, 511, 8);
    expect_all_answered(host_requests(service, 10, [&] { return crowd.answered() >= 300; }),
                        "among 400 guessing connections from 200 addresses", service);
    EXPECT_GE(crowd.answered(), 300) << service.log().substr(0, 4000);
    EXPECT_NE(service.log().find(" 429 "), std::string::npos) << "the crowd never spent the budget of refused logins";
}

// More strangers' handshakes at once than their rate lets start within the longest wait: they
// are spaced out, the rest closed at once, and the host, which logged in before, is not held back.
// The service's clock runs a hundred times slower (2 strangers' handshakes a second), so the flood
// outpaces the rate by far wherever it runs.
TEST(ServiceCrowdsSlowClock, AHandshakeFloodLeavesTheHostsServed) {
    ServiceDaemon service;
    start_serving(service, 0.01);
    expect_all_answered(host_requests(service, 1), "before the flood", service);
    test::HandshakeFlood flood(service.port(), {10, 5, 60});
    const auto flood_done = [&] { return flood.completed() >= 3 && flood.cut_short() >= 300; };
    expect_all_answered(host_requests(service, 10, flood_done), "among 300 handshakes under way", service);
    EXPECT_GE(flood.completed(), 3) << "the strangers' handshakes were refused, not spaced out";
    EXPECT_GE(flood.cut_short(), 300) << "the strangers' handshakes were not held back";
    EXPECT_TRUE(service.wait_for_log("TLS handshake refused")) << service.log().substr(0, 4000);
}

}  // namespace
}  // namespace vmr
