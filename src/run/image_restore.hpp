#pragma once

#include <string>

#include "base/line_output.hpp"
#include "base/result.hpp"

namespace vmr {

// Puts the image that a re-image set aside ("<disk_path>.old", a regular file itself, not a link)
// back at disk_path. What lies at disk_path is this tool's own partial download (a file with a
// partial-download mark), removed with its mark, or anything else, kept as "<disk_path>.failed".
// Every check comes before the first change, and a step that fails undoes the ones before it: a
// refusal leaves everything as it was, and the disk path is never left empty. Nothing is ever
// replaced, and the directory is synced at the end. Reports each change in a plain line.
Result<> put_back_set_aside_image(const std::string& disk_path, LineOutput& console);

}  // namespace vmr
