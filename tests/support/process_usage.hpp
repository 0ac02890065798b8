#pragma once

namespace vmr::test {

// A process's resident memory in KiB, from /proc (-1 when it is gone).
long resident_kib(int pid);
// How many descriptors a process has open.
int open_descriptors(int pid);
// The processor time a process has used so far, user and system, in seconds (-1 when it is gone).
double processor_seconds(int pid);

}  // namespace vmr::test
