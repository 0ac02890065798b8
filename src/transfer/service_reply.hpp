#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vmr {

// A parsed service reply; members keep the order in which the body gave them.
using Json = nlohmann::ordered_json;

// The reply as the console shows it: {'md5': '0123...'}, True/False, None for null,
// texts quoted the way that notation quotes them.
std::string brace_notation(const Json& value);

}  // namespace vmr
