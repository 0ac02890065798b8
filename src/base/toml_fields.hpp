#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <toml++/toml.h>

#include "base/byte_rate.hpp"
#include "base/error_text.hpp"
#include "base/result.hpp"
#include "base/small_file.hpp"
#include "base/visible_text.hpp"

namespace vmr {

// One key of a settings file: whether it must be there, what it must hold (for the message),
// and how it lands in the settings record (false: wrong type or out of range).
template <typename Settings>
struct TomlField {
    bool required;
    std::string expected;
    std::function<bool(const toml::node&, Settings&)> assign;
};

template <typename Settings>
using TomlFields = std::map<std::string, TomlField<Settings>, std::less<>>;

template <typename Settings>
TomlField<Settings> toml_text(std::string Settings::*member, bool required, bool allow_empty = true) {
    // A NUL would end the text early for every C interface it is handed to (a password that
    // authenticates with its first part), so a text holding one is refused.
    return {required, allow_empty ? "a text in double quotes without NUL" : "a non-empty text in double quotes without NUL",
            [member, allow_empty](const toml::node& node, Settings& s) {
                auto value = node.value_exact<std::string>();
                if (!value || (!allow_empty && value->empty()) || value->find('\0') != std::string::npos) return false;
                s.*member = *value;
                return true;
            }};
}

// A text that is shown on the operator's terminal or sent as part of a command line: no control
// character (C0 or DEL) can be in it, since it would move the cursor or end the line early.
template <typename Settings>
TomlField<Settings> toml_line(std::string Settings::*member, bool required) {
    return {required, "a text in double quotes without control characters",
            [member](const toml::node& node, Settings& s) {
                auto value = node.value_exact<std::string>();
                if (!value) return false;
                for (const unsigned char c : *value)
                    if (c < 0x20 || c == 0x7f) return false;
                s.*member = *value;
                return true;
            }};
}

template <typename Settings>
TomlField<Settings> toml_number(int Settings::*member, int64_t min, int64_t max, std::string expected) {
    return {false, std::move(expected), [member, min, max](const toml::node& node, Settings& s) {
                auto value = node.value_exact<int64_t>();
                if (!value || *value < min || *value > max) return false;
                s.*member = static_cast<int>(*value);
                return true;
            }};
}

template <typename Settings>
TomlField<Settings> toml_bool(bool Settings::*member) {
    return {false, "true or false", [member](const toml::node& node, Settings& s) {
                auto value = node.value_exact<bool>();
                if (!value) return false;
                s.*member = *value;
                return true;
            }};
}

// Bytes a second: a whole number, or a text such as "20M" (parse_byte_rate).
template <typename Settings>
TomlField<Settings> toml_byte_rate(std::uint64_t Settings::*member) {
    return {false, "a whole number of bytes a second, or a text of one with K, M or G after it (1024-based)",
            [member](const toml::node& node, Settings& s) {
                if (auto number = node.value_exact<int64_t>()) {
                    if (*number < 0) return false;
                    s.*member = static_cast<std::uint64_t>(*number);
                    return true;
                }
                auto text = node.value_exact<std::string>();
                if (!text) return false;
                auto rate = parse_byte_rate(*text);
                if (!rate) return false;
                s.*member = *rate;
                return true;
            }};
}

// Parses `text` and fills `settings` from it. Every problem comes back as one message that
// names the file (`path`) and, where there is one, the key.
template <typename Settings>
Result<> read_toml_fields(std::string_view text, const std::string& path,
                                            const TomlFields<Settings>& fields, Settings& settings) {
    const std::string where = "settings file " + path;
    toml::table table;
    try {
        table = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        return fail(where + ", line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    for (const auto& [key, node] : table) {
        auto field = fields.find(key.str());
        if (field == fields.end()) return fail(where + ": unknown key '" + visible_controls(key.str()) + "'");
        if (!field->second.assign(node, settings))
            return fail(where + ": key '" + std::string(key.str()) + "' must be " + field->second.expected);
    }
    for (const auto& [key, field] : fields)
        if (field.required && !table.contains(key)) return fail(where + ": missing key '" + key + "'");
    return {};
}

// Far above any real settings file; a larger one is a mistake, not settings.
inline constexpr size_t kMaxSettingsFileBytes = 1 << 20;

// The whole file as text, or a message naming it. Only a regular file of sane size is read:
// a device such as /dev/zero would be read without end, and a FIFO would hang the start.
inline Result<std::string> read_settings_file(const std::string& path) {
    const std::string where = "settings file " + path;
    auto read = read_small_file(path, kMaxSettingsFileBytes, SymbolicLinks::follow);
    if (!read) return fail(where + ": " + read.error().message);
    switch (read->found) {
        case SmallFile::Found::contents: return std::move(read->contents);
        case SmallFile::Found::nothing: return fail(errno_text(where + ": cannot be read", ENOENT));
        case SmallFile::Found::too_large:
            return fail(where + ": is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes");
        case SmallFile::Found::symbolic_link:  // links are followed
        case SmallFile::Found::not_regular_file: break;
    }
    return fail(where + ": is not a regular file");
}

// The settings file named by the environment variable `variable`, or `fallback` when it is unset
// or empty.
inline std::string settings_path_from(const char* variable, const char* fallback) {
    const char* path = std::getenv(variable);
    return path && *path ? path : fallback;
}

}  // namespace vmr
