/*
 * Produces repeatable pseudo-random content, and domain names told apart by process id.
 */
#include "support/test_data.hpp"

#include <unistd.h>

#include <random>

namespace vmr::test {

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    // Keeps the low eight bits of each generator output.
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

std::string unique_domain_name(const std::string& prefix) { return prefix + "_" + std::to_string(::getpid()); }

}  // namespace vmr::test
