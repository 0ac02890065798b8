#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vmr {

// A parsed service reply; members keep the order in which the body gave them.
using Json = nlohmann::ordered_json;

// The reply as the console shows it, in the notation a Python programmer reads at a glance:
// {'md5': '0123...'}, [1, 2.5], True/False, None for null. Texts take single quotes unless they
// hold a single quote and no double one; backslash and the chosen quote are escaped, \n \r \t
// take their short forms and other unprintable characters \xNN, \uNNNN or \UNNNNNNNN.
// Fractional numbers are written in their shortest round-trip form (1.0, 0.0001, 1e-05, 1e+16).
std::string brace_notation(const Json& value);

}  // namespace vmr
