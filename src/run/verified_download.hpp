#pragma once

#include <string>
#include <string_view>

#include "base/file_descriptor.hpp"
#include "base/result.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/prepared_reimage.hpp"
#include "run/run_observer.hpp"
#include "run/step_tables.hpp"

namespace vmr {

// The download into `local_path`, its checksum and the comparison, as the three steps that `steps`
// numbers, then the file's own header judged against `declared_format`, the format the domain
// reads its disk in, and the verified file made final; a file found unfit is rejected as a failed
// download is. When that fails the run stops with every line
// printed already. `stop_note`, when not empty, is a red line that tells the state the run leaves:
// it comes before the closing "退出程序。" of a mismatch, and after the other stops. Hands back the
// verified file, still open as the download left it (empty when its checksum was read by path),
// so that what is later moved into place can be held to be that file.
Result<FileDescriptor> download_and_verify(const ReimageSteps& steps, const PreparedReimage& run,
                                           const std::string& local_path, const std::string& declared_format,
                                           std::string_view stop_note, Console& console, Operations& ops,
                                           RunObserver& observer);

}  // namespace vmr
