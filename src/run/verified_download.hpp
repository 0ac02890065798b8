#pragma once

#include <string>
#include <string_view>

#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/prepared_reimage.hpp"

namespace vmr {

// The download into `local_path`, its checksum and the comparison, as three numbered steps from
// `first_step`, then the verified file made final. True when it is; otherwise every line has been
// printed and the run ends with status 1. `stop_note`, when not empty, is a red line that tells
// the state the run leaves: it comes before the closing "退出程序。" of a mismatch, and after the
// other stops.
bool download_and_verify(int first_step, const PreparedReimage& run, const std::string& local_path,
                         std::string_view stop_note, Console& console, Operations& ops);

}  // namespace vmr
