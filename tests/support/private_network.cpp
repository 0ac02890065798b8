/*
 * Runs a network-changing test a second time in a network namespace of its own, and sets up and
 * reads the kernel tables there. The host's run starts its own executable under `unshare`,
 * filtered to the current test, and passes its namespace's name in an environment variable;
 * finding that variable is how the second run knows its role. The bridge and the table listing go
 * through the `ip` tool, so they act on whichever namespace the calling process is in.
 */
#include "support/private_network.hpp"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child.hpp"

namespace vmr::test {
namespace {

constexpr const char* kOuterNamespace = "VMR_OUTER_NETNS";

std::string own_network_namespace() { return std::filesystem::read_symlink("/proc/self/ns/net").string(); }

}  // namespace

NetworkSide run_in_private_network() {
    if (const char* outer = ::getenv(kOuterNamespace)) {
        // The links and neighbours a test makes must never land in the host's own table.
        if (own_network_namespace() == outer) throw std::runtime_error("still in the host's network namespace");
        return NetworkSide::private_namespace;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const auto inner =
        run_command({"unshare", "-n", std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name},
                    "", {{kOuterNamespace, own_network_namespace()}});
    EXPECT_EQ(inner.status, 0) << inner.out << inner.err;
    // A filter that matches no test also exits with 0, and a skipped test is not counted as
    // passed, so the status alone does not prove that the test ran.
    EXPECT_NE(inner.out.find("[  PASSED  ] 1 test."), std::string::npos) << inner.out << inner.err;
    return NetworkSide::host;
}

void add_test_bridge(const std::string& name) {
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", name, "type", "bridge"},
             {"ip", "link", "set", name, "up"},
             {"ip", "addr", "add", "198.51.100.1/24", "dev", name},
         })
        run_checked(step);
}

std::vector<std::string> neighbour_table() {
    std::vector<std::string> rows;
    for (const auto& entry : nlohmann::json::parse(run_checked({"ip", "-4", "-j", "neigh", "show"}))) {
        std::string row = entry.value("dst", "") + " " + entry.value("lladdr", "-");
        for (const auto& state : entry.value("state", nlohmann::json::array())) row += " " + state.get<std::string>();
        rows.push_back(row);
    }
    // Sorting lets tests compare whole tables without depending on the order in which `ip` lists
    // them.
    std::ranges::sort(rows);
    return rows;
}

}  // namespace vmr::test
