#include "support/test_data.hpp"

#include <random>

namespace vmr::test {

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

}  // namespace vmr::test
