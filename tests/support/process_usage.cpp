/*
 * Measures another process from the outside by parsing its /proc entries afresh on each call, with
 * no state kept in between.
 */
#include "support/process_usage.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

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
    // The error_code overloads turn a process that exits during the count into the end of the loop
    // instead of an exception; the result is then what was counted so far, 0 if the directory
    // could not be opened.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", gone), end; !gone && it != end;
         it.increment(gone))
        ++count;
    return count;
}

double processor_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The fields after the command's closing parenthesis: state is the first, utime the 12th.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skipped;
    // Skips state to cmajflt, so that utime and stime come next, both in clock ticks: at 100 ticks
    // a second, 150 and 50 give 2.0.
    for (int i = 0; i < 11; ++i) fields >> skipped;
    long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace vmr::test
