#pragma once

#include <string>
#include <vector>

#include "host/libvirt_handles.hpp"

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

// libvirt's test:///default, held open for as long as this lives: while one connection of the
// process stays open, every other connection of the process to it shares its state, so that what
// is done here (a definition edited while the domain runs, a transient domain) is what the code
// under test sees. Throws when the driver cannot be had.
class SharedTestDriver {
public:
    static constexpr const char* kUri = "test:///default";

    SharedTestDriver();

    // A persistent domain of that name, its vda backed by `disk`: defined anew, left shut off; a
    // known one keeps its state, and a running one boots this definition at its next start.
    void define(const std::string& name, const std::string& disk);
    // A running domain that exists only until it is shut down.
    void create_transient(const std::string& name, const std::string& disk);
    void start(const std::string& name);
    // Whether libvirt knows the domain, and whether it runs.
    bool exists(const std::string& name) const;
    bool running(const std::string& name) const;

private:
    LibvirtConnection connection_;
};

}  // namespace vmr::test
