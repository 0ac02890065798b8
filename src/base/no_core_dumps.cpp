/*
 * Zeroes the soft and hard core limits, then clears the dumpable flag.
 */
#include "base/no_core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace vmr {

void forbid_core_dumps() {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace vmr
