// The metrics' text exposition, as a scraper reads it: names, types, escaped label values.
#include "service/metrics/service_metrics.hpp"

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vmr::service {
namespace {

TEST(ServiceMetrics, RendersEachCountAsASampleWithItsLabelsEscaped) {
    struct Case {
        const char* what;
        std::function<void(ServiceMetrics&)> count;
        HeldNow held;
        std::vector<std::string> lines;  // each one in the text, whole
    };
    const Case cases[] = {
        {"nothing counted: every defence at zero, the levels as given", [](ServiceMetrics&) {}, {},
         {"vm_reimage_service_refused_total{defence=\"allow_list\"} 0",
          "vm_reimage_service_refused_total{defence=\"keep_alive_quota\"} 0", "vm_reimage_service_digests_total 0",
          "vm_reimage_service_connections_open 0"}},
        {"requests by route and code",
         [](ServiceMetrics& m) {
             m.request("/check_md5", 200);
             m.request("/check_md5", 200);
             m.request("/check_md5", 401);
         },
         {},
         {"vm_reimage_service_requests_total{code=\"200\",route=\"/check_md5\"} 2",
          "vm_reimage_service_requests_total{code=\"401\",route=\"/check_md5\"} 1"}},
        {"a label value with a quote, a backslash and a line break",
         [](ServiceMetrics& m) { m.request("a\"b\\c\nd", 404); }, {},
         {R"(vm_reimage_service_requests_total{code="404",route="a\"b\\c\nd"} 1)"}},
        {"refusals by defence, logins, digests",
         [](ServiceMetrics& m) {
             m.refused(Defence::handshake_gate);
             m.refused(Defence::handshake_gate);
             m.refused_login();
             m.digest_computed(1 << 20, 0.25);
             m.digest_computed(1 << 20, 0.5);
         },
         {},
         {"vm_reimage_service_refused_total{defence=\"handshake_gate\"} 2",
          "vm_reimage_service_refused_total{defence=\"deadline\"} 0", "vm_reimage_service_refused_logins_total 1",
          "vm_reimage_service_digests_total 2", "vm_reimage_service_digest_bytes_total 2097152",
          "vm_reimage_service_digest_seconds_total 0.75"}},
        {"the levels of the moment", [](ServiceMetrics&) {}, {.connections_open = 3, .digests_queued = 2, .trusted_hosts = 1},
         {"vm_reimage_service_connections_open 3", "vm_reimage_service_digests_queued 2",
          "vm_reimage_service_trusted_hosts 1"}},
    };
    // A sample line: a name, its labels, a number; comments are HELP or TYPE with a known type.
    const std::regex sample(R"(vm_reimage_service_[a-z_]+(\{([a-z]+="([^"\\]|\\.)*",?)+\})? -?[0-9.e+]+)");
    const std::regex comment(R"(# (HELP vm_reimage_service_[a-z_]+ [^\\]+|TYPE vm_reimage_service_[a-z_]+ (counter|gauge)))");
    for (const auto& c : cases) {
        ServiceMetrics metrics;
        c.count(metrics);
        const std::string text = metrics.render(c.held);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (const auto& expected : c.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << c.what << ": " << expected << " in\n" << text;
        std::string family;  // the TYPE line's name, which its samples must carry
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.starts_with("# HELP ")) {
                ASSERT_LT(i + 1, lines.size()) << c.what;
                family = line.substr(7, line.find(' ', 7) - 7);
                EXPECT_TRUE(lines[i + 1].starts_with("# TYPE " + family + " ")) << c.what << ": " << line;
            }
            EXPECT_TRUE(std::regex_match(line, sample) || std::regex_match(line, comment)) << c.what << ": " << line;
            if (!line.starts_with("#")) {
                EXPECT_TRUE(line.starts_with(family)) << c.what << ": " << line;
            }
        }
        EXPECT_TRUE(text.ends_with("\n")) << c.what;
    }
}

}  // namespace
}  // namespace vmr::service
