#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace vmr {

// The image judgement on a file's first bytes, as the run holds them.
Result<std::string> judge_image_head(const std::string& head, std::uint64_t file_size,
                                     const std::string& declared_format);

// The run's lines about a judged image: `what` names the file ("模板文件 ..."), `found` and `why`
// are the judgement's texts, which say what the file is and, when it is unfit, why in terms of the
// domain's format. The red line has no closing words, for each stop to end in its own.
std::string fit_image_line(const std::string& what, const std::string& found, const std::string& vm_name,
                           const std::string& declared_format);
std::string unfit_image_line(const std::string& what, const std::string& vm_name, const std::string& why);

}  // namespace vmr
