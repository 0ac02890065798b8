#pragma once

#include <optional>
#include <string>

#include "run/answers.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/settings.hpp"

namespace vmr {

// What step 1 and the link request learnt from the service. Nothing here stops the run yet: the
// checks before the shutdown judge it.
struct TemplateFromService {
    // The member "md5" of the poll's reply, whatever its JSON type; nothing when there was none.
    std::optional<Json> template_md5;
    // What the download must deliver: the checksum when it is a text (empty otherwise) and the
    // size where the service said it.
    ExpectedTemplate expected;
    std::string softlinkfile;
    // The service made the link: without it the download would find nothing, or another file.
    bool linked = false;
};

// Step 1 (numbered `step`) under its banner, then the link request.
TemplateFromService ask_service_for_template(int step, const RunSettings& settings, const Answers& answers,
                                             Console& console, Operations& ops);

// The expected checksum as a line shows it: a text with its controls made visible, another JSON
// value in brace notation, "None" when there is none.
std::string md5_line_value(const std::optional<Json>& md5);

}  // namespace vmr
