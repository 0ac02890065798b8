#include "run/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <toml++/toml.h>

namespace vmr {
namespace {

struct Field {
    bool required;
    std::function<bool(const toml::node&, RunSettings&)> assign;  // false: wrong type
};

template <typename T>
Field text(T RunSettings::*member, bool required) {
    return {required, [member](const toml::node& node, RunSettings& s) {
                auto value = node.value_exact<std::string>();
                if (!value) return false;
                s.*member = *value;
                return true;
            }};
}

Field number(int RunSettings::*member, long long min, long long max) {
    return {false, [member, min, max](const toml::node& node, RunSettings& s) {
                auto value = node.value_exact<int64_t>();
                if (!value || *value < min || *value > max) return false;
                s.*member = static_cast<int>(*value);
                return true;
            }};
}

const std::map<std::string, Field, std::less<>>& fields() {
    static const std::map<std::string, Field, std::less<>> table = {
        {"ftp_server", text(&RunSettings::ftp_server, true)},
        {"ftp_port", number(&RunSettings::ftp_port, 1, 65535)},
        {"ftp_timeout", number(&RunSettings::ftp_timeout, 1, 86400)},
        {"ftp_ca_file", text(&RunSettings::ftp_ca_file, false)},
        {"remote_dir", text(&RunSettings::remote_dir, false)},
        {"link_prefix", text(&RunSettings::link_prefix, false)},
        {"service_base_url", text(&RunSettings::service_base_url, true)},
        {"service_user", text(&RunSettings::service_user, true)},
        {"service_password", text(&RunSettings::service_password, true)},
        {"hypervisor_uri", text(&RunSettings::hypervisor_uri, false)},
        {"service_ca_file", text(&RunSettings::service_ca_file, false)},
        {"service_timeout", number(&RunSettings::service_timeout, 1, 86400)},
    };
    return table;
}

std::string expected_type(std::string_view key) {
    if (key == "ftp_port") return "a whole number from 1 to 65535";
    if (key == "ftp_timeout" || key == "service_timeout") return "a whole number of seconds from 1 to 86400";
    return "a text in double quotes";
}

}  // namespace

std::string settings_path_from_environment() {
    const char* path = std::getenv(kConfigEnv);
    return path && *path ? path : kDefaultConfigPath;
}

std::variant<LoadedSettings, SettingsError> load_settings(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return SettingsError{"settings file " + path + ": cannot be read: " + std::strerror(errno)};
    std::ostringstream content;
    content << file.rdbuf();
    auto result = parse_settings(content.str(), path);
    if (auto* loaded = std::get_if<LoadedSettings>(&result)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
            loaded->warning = "warning: settings file " + path +
                              " holds service_password and can be read by other users; run: chmod 600 " + path;
    }
    return result;
}

std::variant<LoadedSettings, SettingsError> parse_settings(std::string_view text, const std::string& path) {
    const std::string where = "settings file " + path;
    toml::table table;
    try {
        table = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return SettingsError{where + ", line " + std::to_string(begin.line) + ": " + std::string(e.description())};
    }

    LoadedSettings loaded;
    for (const auto& [key, node] : table) {
        auto field = fields().find(key.str());
        if (field == fields().end())
            return SettingsError{where + ": unknown key '" + std::string(key.str()) + "'"};
        if (!field->second.assign(node, loaded.settings))
            return SettingsError{where + ": key '" + std::string(key.str()) + "' must be " +
                                 expected_type(key.str())};
    }
    for (const auto& [key, field] : fields())
        if (field.required && !table.contains(key))
            return SettingsError{where + ": missing key '" + key + "'"};
    return loaded;
}

}  // namespace vmr
