#pragma once

#include <string>

#include "base/result.hpp"

namespace vmr {

// The domain's current XML description (flags 0: the live one while it runs), read on a
// connection of its own. The failure says which of connecting, finding the domain or reading it
// went wrong, in the words the operator is shown.
Result<std::string> read_domain_description(const std::string& vm_name, const std::string& hypervisor_uri);

// The definition the domain will boot at its next start (VIR_DOMAIN_XML_INACTIVE): while it runs,
// an edit of its persistent definition shows here and not in the live description.
Result<std::string> read_next_boot_description(const std::string& vm_name, const std::string& hypervisor_uri);

}  // namespace vmr
