// Any bytes as the service's state file: loading never crashes, and a file it cannot use leaves
// the store empty rather than half filled.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "service/digests/digest_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char name[] = "/tmp/service-state-fuzz-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        return std::string(name);
    }();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    vmr::service::DigestStore store(path);
    const auto loaded = store.load();
    // The seed's one identity: known only when the whole file was usable.
    if (!loaded && store.find(vmr::service::FileIdentity{1, 2, 3, 4})) std::abort();
    return 0;
}
