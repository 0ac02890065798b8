#pragma once

namespace vmr::test {

// A process's resident memory in KiB, from /proc (-1 when it is gone).
long resident_kib(int pid);
// How many descriptors a process has open.
int open_descriptors(int pid);

}  // namespace vmr::test
