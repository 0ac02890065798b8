// Whether a host with the right password gets its answer while strangers guess: a host that logged
// in among guessers on fresh addresses, a host trusted before a restart, and
// strangers outside the allowed networks. Every peer is on loopback; each test waits for what
// the service answers or logs, never for a time.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/raw_tls_client.hpp"
#include "peers/service_crowds.hpp"
#include "peers/service_daemon.hpp"
#include "service/http/http_limits.hpp"
#include "support/wait.hpp"

namespace vmr {
namespace {

using test::CrowdShape;
using test::RawTlsClient;
using test::ServiceDaemon;
namespace limits = service::limits;

std::string credentials(const std::string& password) {
    return "Basic " + test::base64(std::string(ServiceDaemon::kUser) + ":" + password);
}

// One request on a fresh connection from `source`, as the tool asks: its status, 0 for none.
int ask(const ServiceDaemon& service, const std::string& source, const std::string& password,
        const std::string& scheme = "Basic") {
    try {
        RawTlsClient client(service.port(), source);
        const std::string authorization = scheme + credentials(password).substr(5);
        if (!client.start_tls() || !client.send(test::check_md5_request(authorization, "{\"file_name\": \"t.img\"}", "", false)))
            return 0;
        const std::string reply = client.receive_reply(20000);
        return reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : 0;
    } catch (const std::exception&) {
        return 0;  // refused at once
    }
}

// A connection kept from one address, asking with a wrong password again and again.
class Guesser {
public:
    Guesser(const ServiceDaemon& service, const std::string& source) : client_(service.port(), source) {
        open_ = client_.start_tls();
    }
    // The status of one more guess; 0 once the service has closed the connection.
    int guess() {
        if (!open_ || !client_.send(test::check_md5_request(credentials("wrong")))) return 0;
        const std::string reply = client_.receive_reply(60000);
        open_ = reply.find("Connection: close") == std::string::npos;
        return reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : 0;
    }

private:
    RawTlsClient client_;
    bool open_ = false;
};

class ServiceTrust : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    void start() {
        service.start();
        test::write_file(service.templates_dir() + "/t.img", "template");
    }
    ServiceDaemon service;
};

// The service's clock runs fifty times slower: its budget of refused logins grows back by one
// every five seconds, so the test outpaces it by far wherever it runs (and what grows back meanwhile
// only ever helps the hosts), while strangers' handshakes still start four a second.
class ServiceTrustSlowClock : public ServiceTrust {
protected:
    void start() {
        service.scale_clock(0.02);
        ServiceTrust::start();
    }
};

// Guessers on a fresh address for each guess, none of which ever logged in, spend the budget of
// refused logins but for the share kept for addresses that logged in; hosts whose addresses
// logged in and then saw a failure (a guesser behind their NAT), so are trusted no more, are still
// checked, each on its first request. There are more hosts than shares kept for them: each right
// password gives its share back, or the last hosts would find none.
TEST_F(ServiceTrustSlowClock, AHostThatLoggedInIsCheckedWhileGuessersOnFreshAddressesSpendTheBudget) {
    start();
    constexpr int kHosts = limits::kRefusedLoginsKeptForLoggedIn + 3;
    const auto host = [](int n) { return "127.0.3." + std::to_string(n); };
    for (int n = 1; n <= kHosts; ++n) {
        ASSERT_EQ(ask(service, host(n), ServiceDaemon::kPassword) / 100, 2) << service.log().substr(0, 3000);
        ASSERT_EQ(ask(service, host(n), "wrong"), 401) << "a failure from behind the host's address";
    }
    // One guess from each fresh address until one is held off unchecked: the budget is spent for them.
    int first_status = 0;
    for (int address = 1; address <= 2 * limits::kRefusedLoginsSaved && first_status != 429; ++address)
        first_status = ask(service, "127.0.2." + std::to_string(address), "wrong");
    ASSERT_EQ(first_status, 429) << "the guessers never spent their share, so this tested nothing\n"
                                 << service.log().substr(0, 3000);
    // Each host's credentials written another way (the scheme's letters in another case), so that
    // none is known from an earlier login and each needs its check.
    const auto scheme = [](int n) {
        std::string word = "basic";
        for (int i = 0; i < 5; ++i)
            if ((n * 2) >> i & 1) word[i] = static_cast<char>(std::toupper(word[i]));
        return word;
    };
    std::vector<int> statuses;
    for (int n = 1; n <= kHosts; ++n)
        statuses.push_back(ask(service, host(n), ServiceDaemon::kPassword, scheme(n)) / 100);
    EXPECT_EQ(statuses, std::vector<int>(kHosts, 2)) << service.log().substr(0, 3000);
}

// A host that logged in before a restart is trusted after it: its password is checked when
// strangers have spent the whole budget, and its file survives in the state directory.
TEST_F(ServiceTrustSlowClock, TrustSurvivesARestart) {
    start();
    ASSERT_EQ(ask(service, "127.0.0.1", ServiceDaemon::kPassword) / 100, 2);
    ASSERT_TRUE(test::wait_for_file_text(service.recent_logins_file(), "\"127.0.0.1\""));
    EXPECT_EQ(service.stop(SIGTERM), 0);
    service.start();
    ASSERT_TRUE(service.wait_for_log(", 1 trusted hosts")) << service.log();
    // Strangers until one is held off unchecked on its first guess, while it has no failures: the
    // whole budget is spent, the share kept for the clean included.
    int first_status = 0;
    for (int address = 1; address < 40 && first_status != 429; ++address) {
        Guesser stranger(service, "127.0.4." + std::to_string(address));
        first_status = stranger.guess();
        for (int i = 1, status = first_status; i < limits::kFreeLoginFailures && status == 401; ++i) status = stranger.guess();
    }
    ASSERT_EQ(first_status, 429) << "the budget was never spent";
    EXPECT_EQ(ask(service, "127.0.0.1", ServiceDaemon::kPassword) / 100, 2) << service.log().substr(0, 3000);
}

// With the allow-list set, a peer outside it is closed right after accept, before any TLS work,
// however many guess, while the host inside it is answered every time.
TEST_F(ServiceTrust, OnlyTheAllowedNetworksAreServed) {
    service.add_setting("allowed_networks = [\"127.0.0.1/32\", \"::1/128\"]");
    start();
    {
        test::PacedGuessing crowd(service.port(), {256, 250, 1}, 100);
        ASSERT_TRUE(test::poll_until([&] { return crowd.unanswered() >= 250; })) << service.log().substr(0, 3000);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(service, "127.0.0.1", ServiceDaemon::kPassword) / 100, 2) << i;
        EXPECT_EQ(crowd.refused() + crowd.held_off(), 0) << "a stranger outside was answered";
    }
    EXPECT_NE(service.log().find("not from the allowed networks"), std::string::npos) << service.log().substr(0, 3000);
    EXPECT_EQ(service.log().find("TLS handshake refused"), std::string::npos) << "strangers reached the TLS gate";
}

}  // namespace
}  // namespace vmr
