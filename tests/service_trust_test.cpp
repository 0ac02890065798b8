// Whether a host with the right password gets its answer while strangers guess: a host new since
// the start among addresses that have all failed lately, a host trusted before a restart, and
// strangers outside the allowed networks. Every peer is on loopback; each test waits for what
// the service answers or logs, never for a time.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/http_limits.hpp"
#include "support/raw_tls_client.hpp"
#include "support/service_crowds.hpp"
#include "support/service_daemon.hpp"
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
int ask(const ServiceDaemon& service, const std::string& source, const std::string& password) {
    try {
        RawTlsClient client(service.port(), source);
        if (!client.start_tls() || !client.send(test::check_md5_request(credentials(password), "{\"file_name\": \"t.img\"}", "", false)))
            return 0;
        const std::string reply = client.receive_reply(20000);
        return reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : 0;
    } catch (const std::exception&) {
        return 0;  // refused at once
    }
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Each address of the crowd fails once, asking again after each 429 until its wrong password has
// been checked: from then on it counts as an address with failures.
void fail_once_each(const ServiceDaemon& service, const CrowdShape& crowd) {
    for (int address = 0; address < crowd.addresses; ++address) {
        int status = 0;
        for (int tries = 0; tries < 1000 && status != 401; ++tries) {
            status = ask(service, crowd.source(address * crowd.per_address), "wrong");
            ASSERT_TRUE(status == 401 || status == 429) << status << "\n" << service.log().substr(0, 3000);
        }
        ASSERT_EQ(status, 401);
    }
}

class ServiceTrust : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    void start() {
        service.start();
        test::write_file(service.templates_dir() + "/t.img", "template");
    }
    ServiceDaemon service;
};

// Addresses that have all failed lately keep the budget of refused logins spent among themselves;
// hosts on addresses of their own, none of which logged in since the service started, are still
// checked, each on its first request.
TEST_F(ServiceTrust, AHostNewSinceTheStartIsCheckedWhileFailingAddressesSpendTheBudget) {
    start();
    // Enough addresses that their back-off (8 s a request at most) leaves them more guesses a second
    // than the budget grows by.
    constexpr CrowdShape kCrowd{2 * 256 + 1, 100, 2};
    fail_once_each(service, kCrowd);
    const size_t spent_before = count_of(service.log(), " 429 ");
    test::GuessingCrowd crowd(service.port(), kCrowd, 11, 8);
    ASSERT_TRUE(service.wait_for_log([&](const std::string& log) { return count_of(log, " 429 ") > spent_before + 50; }))
        << "the crowd never spent the budget, so this tested nothing\n" << service.log().substr(0, 3000);
    std::vector<int> statuses;
    for (int host = 1; host <= 5; ++host)
        statuses.push_back(ask(service, "127.0.3." + std::to_string(host), ServiceDaemon::kPassword) / 100);
    EXPECT_EQ(statuses, std::vector<int>(5, 2)) << service.log().substr(0, 3000);
    EXPECT_GT(crowd.held_off(), 0) << "the crowd was held off meanwhile";
}

// A host that logged in before a restart is trusted after it: its password is checked when
// strangers have spent the whole budget, and its file survives in the state directory.
TEST_F(ServiceTrust, TrustSurvivesARestart) {
    start();
    ASSERT_EQ(ask(service, "127.0.0.1", ServiceDaemon::kPassword) / 100, 2);
    ASSERT_TRUE(test::wait_for_file_text(service.trusted_hosts_file(), "\"127.0.0.1\""));
    EXPECT_EQ(service.stop(SIGTERM), 0);
    service.start();
    ASSERT_TRUE(service.wait_for_log(", 1 trusted hosts")) << service.log();
    // Strangers from fresh addresses until one is held off unchecked: the whole budget is spent.
    int status = 0;
    for (int address = 1; address < 250 && status != 429; ++address) {
        status = ask(service, "127.0.4." + std::to_string(address), "wrong");
        ASSERT_TRUE(status == 401 || status == 429) << status;
    }
    ASSERT_EQ(status, 429) << "the budget was never spent";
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
