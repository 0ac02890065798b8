#pragma once

#include <string>

#include "run/console.hpp"
#include "run/operations.hpp"

namespace vmr {

// Puts a shut-off domain back on the image that a failed or unwanted re-image set aside, starts
// it and looks for it on the network. No questions, no FTP, no service. Returns the exit status:
// 0 only when the domain runs on its old image.
int run_restore(const std::string& vm_name, Console& console, Operations& ops);

}  // namespace vmr
