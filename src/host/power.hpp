#pragma once

#include <chrono>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/line_output.hpp"

namespace vmr {

// Takes a running domain out of the running state: a shutdown request, then a forced power-off
// when the guest is still running a minute later. A domain in any other state is left in it.
// Succeeds when the domain is known to be shut off (also when no domain of that name exists);
// fails when it is in any other state (paused, blocked, crashed...) or that could not be
// established, so that its disk must not be touched. Every outcome is also a plain line; a
// failure's message is the reason, libvirt's own text or the state the domain is in.
// `poll_interval`: how often the domain's state is read while the guest shuts down.
Result<> check_vm_status_and_shutdown(const std::string& vm_name, const std::string& hypervisor_uri,
                                      std::chrono::milliseconds poll_interval, LineOutput& console, Clock& clock);

// The states of a domain that callers above this layer need to tell apart (virDomainState values).
inline constexpr int kDomainRunning = 1;
inline constexpr int kDomainShutOff = 5;

// The domain's state, read once; the failure is libvirt's own text, or says that the daemon
// cannot be reached or the domain not found.
Result<int> get_domain_state(const std::string& vm_name, const std::string& hypervisor_uri);

// Whether the domain is defined persistently: a transient one is gone from libvirt once it shuts
// down. The failure says that the daemon cannot be reached, the domain not found, or libvirt's reason.
Result<bool> is_domain_persistent(const std::string& vm_name, const std::string& hypervisor_uri);

// Starts the domain unless it is running. Succeeds only when the domain runs afterwards, as read
// on the connection that started it; the failure's message is libvirt's reason, or the state the
// domain was found in after the start. Every outcome is also a plain line.
Result<> start_vm(const std::string& vm_name, const std::string& hypervisor_uri, LineOutput& console);

}  // namespace vmr
