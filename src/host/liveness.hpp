#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/line_output.hpp"

namespace vmr {

// The output of both programs is taken as bytes, not decoded: a byte that is not valid text in
// any encoding passes through unchanged and can neither end the run nor be replaced. Blanks are
// the ASCII white-space characters, and the only case folding is of ASCII letters, which is all a
// MAC address can hold.

// The MAC column of the table that `virsh domiflist` prints: the fifth field of every row after
// the heading and rule lines, in row order, exactly as written. Rows with fewer fields add nothing.
std::vector<std::string> parse_domiflist(std::string_view table);

// The first element of mac_list that occurs anywhere in arp_output, both compared without regard
// to the case of ASCII letters; returned as the list holds it. An occurrence on a line whose
// flags (the field after the one that holds it) carry M, a permanent entry, does not count.
std::optional<std::string> find_first_listed(const std::vector<std::string>& mac_list, std::string_view arp_output);

// The MAC addresses of the domain's interfaces, from `virsh -c hypervisor_uri domiflist --domain vm_name`:
// the same hypervisor that stopped and started the domain, not whichever virsh would pick on its
// own. Empty when the domain has none or virsh fails (virsh's own error text is then shown).
std::vector<std::string> get_vm_mac_addresses(const std::string& vm_name, const std::string& hypervisor_uri,
                                              std::chrono::milliseconds time_limit, LineOutput& console);

// Looks once in the host's ARP table (`arp -n`) for any address of the list.
std::optional<std::string> check_mac_in_arp(const std::vector<std::string>& mac_list,
                                            std::chrono::milliseconds time_limit, LineOutput& console);

// Looks up to `attempts` times, `interval` seconds apart, until an address turns up.
std::optional<std::string> repeated_check_until_one_online(const std::vector<std::string>& mac_list, int attempts,
                                                           int interval, std::chrono::milliseconds time_limit,
                                                           LineOutput& console, Clock& clock);

}  // namespace vmr
