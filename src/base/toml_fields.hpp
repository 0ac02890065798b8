#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <toml++/toml.h>

#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"
#include "base/result.hpp"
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

// `path` opened for reading, if it is a regular file; the failure says why not ("cannot be read:
// <reason>", "is not a regular file"). Opened without blocking and looked at through the
// descriptor: a FIFO or a device named by mistake must not hang the start.
inline Result<FileDescriptor> open_regular_file(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) return fail(errno_text("cannot be read"));
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
    return file;
}

// Far above any real settings file; a larger one is a mistake, not settings.
inline constexpr size_t kMaxSettingsFileBytes = 1 << 20;

// The whole file as text, or a message naming it. Only a regular file of sane size is read:
// a device such as /dev/zero would be read without end, and a FIFO would hang the start.
inline Result<std::string> read_settings_file(const std::string& path) {
    const std::string where = "settings file " + path;
    auto opened = open_regular_file(path);
    if (!opened) return fail(where + ": " + opened.error().message);
    const FileDescriptor file = *std::move(opened);
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(where + ": cannot be read"));
        if (n == 0) return content;
        if (content.size() + static_cast<size_t>(n) > kMaxSettingsFileBytes)
            return fail(where + ": is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes");
        content.append(buffer, static_cast<size_t>(n));
    }
}

// The settings file named by the environment variable `variable`, or `fallback` when it is unset
// or empty.
inline std::string settings_path_from(const char* variable, const char* fallback) {
    const char* path = std::getenv(variable);
    return path && *path ? path : fallback;
}

}  // namespace vmr
