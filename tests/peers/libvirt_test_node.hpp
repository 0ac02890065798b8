#pragma once

#include <string>
#include <vector>

namespace vmr::test {

// One domain of libvirt's built-in test driver. `runstate` is the state it starts in
// (a virDomainState value; 1, running, is the driver's default).
struct TestDomain {
    std::string name;
    int runstate = 1;
    std::string devices;  // the inner XML of <devices>
};

// Writes a node file for the test driver and returns its connection URI (test:///ABS/PATH).
// Every connection reads the file afresh, so no change made through one outlives it.
std::string write_test_node(const std::string& path, const std::vector<TestDomain>& domains);

}  // namespace vmr::test
