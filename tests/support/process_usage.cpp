#include "support/process_usage.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace vmr::test {

long resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int open_descriptors(int pid) {
    int count = 0;
    std::error_code gone;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", gone), end; !gone && it != end;
         it.increment(gone))
        ++count;
    return count;
}

}  // namespace vmr::test
