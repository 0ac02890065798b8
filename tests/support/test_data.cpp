#include "support/test_data.hpp"

#include <unistd.h>

#include <random>
#include <string_view>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace vmr::test {

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    // Keeps the low eight bits of each generator output.
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

void qemu_img_create(const std::string& format, const std::vector<std::string>& options, const std::string& path,
                     const std::string& size) {
    std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", format};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {path, size});
    // Before it derives a LUKS key, qemu-img times the derivation by its thread's CPU time, and
    // refuses when that reads zero, as it can on a busy machine whose kernel counts CPU time in
    // ticks. That refusal, and no other, is worth a few more tries.
    constexpr std::string_view kUnmeasuredCpu = "Unable to get accurate CPU usage";
    Finished done = run_command(argv);
    for (int tries = 1; tries < 5 && done.status != 0 && done.err.find(kUnmeasuredCpu) != std::string::npos; ++tries)
        done = run_command(argv);
    require_success(argv, done);
}

std::string qcow2_image(const std::string& path, const std::vector<std::string>& options, size_t file_bytes,
                        unsigned seed) {
    qemu_img_create("qcow2", options, path, "8M");
    std::string image = read_file(path);
    if (image.size() < file_bytes) image += random_bytes(file_bytes - image.size(), seed);
    return image;
}

std::string unique_domain_name(const std::string& prefix) { return prefix + "_" + std::to_string(::getpid()); }

}  // namespace vmr::test
