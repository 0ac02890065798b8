#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "run/operations.hpp"
#include "run/prepared_reimage.hpp"
#include "run/template_from_service.hpp"

namespace vmr {

// What the checks find as they pass: for a later check to judge, and for the run to tell.
struct FoundBeforeShutdown {
    std::optional<DiskPathLook> look;
    std::optional<ProbedTemplate> probed;
    // The green line that says what the template was found to be.
    std::optional<std::string> fit_line;
};

// Everything a re-image will act on, once the answers are in and the service has been asked.
struct ReimageCandidate {
    PreparedReimage run;
    const TemplateFromService& service;
    // Where the download will ask the FTP server for the link.
    std::string remote_path;
    mutable FoundBeforeShutdown found{};
};

// Whatever would make the comparison unreachable, or the set-aside or the download refuse, stops
// the run here with its red line, before the domain is taken down, rather than leave it down with
// its image aside. The checks run in a fixed order and the first refusal ends them; a check may
// rely on those before it having passed.
Result<> check_before_shutdown(const ReimageCandidate& candidate, Operations& ops);

}  // namespace vmr
