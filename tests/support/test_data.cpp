#include "support/test_data.hpp"

#include <unistd.h>

#include <random>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace vmr::test {

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

std::string qcow2_image(const std::string& path, const std::vector<std::string>& options, size_t file_bytes,
                        unsigned seed) {
    std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "qcow2"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {path, "8M"});
    run_checked(argv);
    std::string image = read_file(path);
    if (image.size() < file_bytes) image += random_bytes(file_bytes - image.size(), seed);
    return image;
}

std::string unique_domain_name(const std::string& prefix) { return prefix + "_" + std::to_string(::getpid()); }

}  // namespace vmr::test
