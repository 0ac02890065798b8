// Any bytes as a file's beginning: a verdict for every declared format, never a crash or a read
// past the bytes, and never "fit" for a file that carries a backing file, a data file, a key or
// another format's header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/image_fitness.hpp"
#include "image/image_inspection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto head = std::as_bytes(std::span(data, size));
    const vmr::ImageInspection found = vmr::inspect_image(head);
    for (const char* declared : {"raw", "", "qcow2", "vmdk"}) {
        const auto verdict = vmr::judge_image(head, size, declared);
        if (verdict ? verdict->empty() : verdict.error().message.empty()) std::abort();
        if (!verdict) continue;
        if (declared == std::string_view("vmdk")) std::abort();
        if (declared != std::string_view("qcow2") && !found.formats.empty()) std::abort();
        if (declared == std::string_view("qcow2")) {
            const auto& q = found.qcow2;
            if (found.formats.size() != 1 || !q || q->malformed || q->backing_file || q->data_file ||
                q->data_file_bit || q->crypt_method != 0 || q->encryption_extension || q->corrupt ||
                q->unknown_incompatible != 0)
                std::abort();
        }
    }
    return 0;
}
