#pragma once

#include <string>
#include <vector>

namespace vmr::test {

// Where the calling test runs now.
enum class NetworkSide { host, private_namespace };

// For tests that change a neighbour table for real: called first in a test body. On the host's
// side it runs the current test again, alone, in a network namespace of its own (`unshare -n`),
// checks that it passed there and answers `host`: the test body then returns. In that namespace
// it answers `private_namespace`, after checking that it is not the host's.
NetworkSide run_in_private_network();

// A bridge with 198.51.100.1/24 in the private namespace, for neighbour entries to hang on.
void add_test_bridge(const std::string& name = "br0");

// The IPv4 neighbour table as `ip -4 -j neigh show` lists it: "address lladdr STATE" per entry.
std::vector<std::string> neighbour_table();

}  // namespace vmr::test
