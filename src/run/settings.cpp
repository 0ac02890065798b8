#include "run/settings.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "run/toml_fields.hpp"

namespace vmr {
namespace {

const TomlFields<RunSettings>& fields() {
    static const TomlFields<RunSettings> table = {
        {"ftp_server", toml_text(&RunSettings::ftp_server, true)},
        {"ftp_port", toml_number(&RunSettings::ftp_port, 1, 65535, "a whole number from 1 to 65535")},
        {"ftp_timeout", toml_number(&RunSettings::ftp_timeout, 1, 86400, "a whole number of seconds from 1 to 86400")},
        {"ftp_ca_file", toml_text(&RunSettings::ftp_ca_file, false)},
        {"remote_dir", toml_text(&RunSettings::remote_dir, false)},
        {"link_prefix", toml_text(&RunSettings::link_prefix, false)},
        {"service_base_url", toml_text(&RunSettings::service_base_url, true)},
        {"service_user", toml_text(&RunSettings::service_user, true)},
        {"service_password", toml_text(&RunSettings::service_password, true)},
        {"hypervisor_uri", toml_text(&RunSettings::hypervisor_uri, false)},
        {"service_ca_file", toml_text(&RunSettings::service_ca_file, false)},
        {"service_timeout",
         toml_number(&RunSettings::service_timeout, 1, 86400, "a whole number of seconds from 1 to 86400")},
    };
    return table;
}

}  // namespace

std::string settings_path_from_environment() {
    const char* path = std::getenv(kConfigEnv);
    return path && *path ? path : kDefaultConfigPath;
}

std::variant<LoadedSettings, SettingsError> load_settings(const std::string& path) {
    std::string error;
    const auto text = read_settings_file(path, error);
    if (!text) return SettingsError{error};
    auto result = parse_settings(*text, path);
    if (auto* loaded = std::get_if<LoadedSettings>(&result)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
            loaded->warning = "warning: settings file " + path +
                              " holds service_password and can be read by other users; run: chmod 600 " + path;
    }
    return result;
}

std::variant<LoadedSettings, SettingsError> parse_settings(std::string_view text, const std::string& path) {
    LoadedSettings loaded;
    if (auto error = read_toml_fields(text, path, fields(), loaded.settings)) return SettingsError{*error};
    return loaded;
}

}  // namespace vmr
