#pragma once

#include <string>
#include <string_view>

#include "base/line_output.hpp"
#include "base/result.hpp"

namespace vmr {

// What a domain description says about the disk on target "vda".
struct VdaLookup {
    enum class Outcome {
        file,         // `text` is the image file's path, exactly as written
        not_a_file,   // the vda disk has no source file (block device, network, volume)
        no_vda_disk,  // no disk has target "vda"
        unparsable,   // `text` is the parser's reason
    };
    Outcome outcome;
    std::string text;
    // The `type` of the same disk's first `driver`: how the domain reads the file; "" when it
    // names none, which libvirt reads as raw.
    std::string declared_format = {};
};

// The file behind the vda disk and the format the domain reads it in, from one description.
struct VdaDisk {
    std::string path;
    std::string declared_format;
};

// Walks only root > devices > disk, taking each disk's first target and first source, so that
// elements of the same names elsewhere in the description cannot be mistaken for the disk.
VdaLookup find_vda_file(std::string_view description);

// The file behind the domain's vda disk, read from its current description. The failure says why
// there is none; each cause but a disk without a file is also a plain line.
Result<VdaDisk> get_vda_disk_path(const std::string& vm_name, const std::string& hypervisor_uri,
                                  LineOutput& console);

// The vda disk's file in the definition the domain boots at its next start, which differs from the
// running one's after an edit of the persistent definition. Prints nothing; the failure says why
// there is none.
Result<std::string> get_next_boot_vda_disk_path(const std::string& vm_name, const std::string& hypervisor_uri);

}  // namespace vmr
