#pragma once

namespace vmr {

// Keeps this process's memory out of core files and out of other processes' reach through
// /proc (ptrace, /proc/PID/mem): for a process that holds a password, even in passing.
void forbid_core_dumps();

}  // namespace vmr
