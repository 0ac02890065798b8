#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_output.hpp"
#include "base/result.hpp"

namespace vmr {

// The MAC addresses of a domain's interfaces as its XML description holds them (root > devices >
// interface > mac, attribute "address"), in document order. The failure is the parser's reason.
Result<std::vector<std::string>> find_interface_macs(std::string_view description);

// One IPv4 neighbour entry as `ip -j neigh show` lists it.
struct NeighbourEntry {
    std::string address;
    std::string device;
    std::string lladdr;

    bool operator==(const NeighbourEntry&) const = default;
};

// The entries of an `ip -j neigh show` listing that the kernel learned from traffic (any state
// but PERMANENT and NOARP, which an administrator set) and whose link-layer address is one of
// `macs`, compared without regard to the case of ASCII letters. The failure says why the listing
// could not be read.
Result<std::vector<NeighbourEntry>> learned_entries_of(std::string_view listing, const std::vector<std::string>& macs);

// Removes from the host's IPv4 neighbour table (what `arp -n` shows) every learned entry that
// carries one of the domain's MAC addresses, read from its description; entries set by an
// administrator and every other entry stay. Meant for a shut-off domain before it is started:
// afterwards only the guest's own traffic can put its address into the table again. Each removal
// is a plain line; the failure says which entry is still there, or why the table or the
// description could not be read.
Result<> forget_guest_neighbours(const std::string& vm_name, const std::string& hypervisor_uri,
                                 std::chrono::milliseconds time_limit, LineOutput& console);

}  // namespace vmr
