#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vmr {

// The run's fixed values. Complete before the first question, read-only afterwards.
struct RunSettings {
    std::string ftp_server;
    int ftp_port = 10021;
    int ftp_timeout = 600;
    std::string ftp_ca_file;  // empty: the system's trust store
    std::string remote_dir = "/ftp-download/";
    std::string link_prefix = "ln-vps-tmpl-";
    std::string service_base_url;
    std::string service_user;
    std::string service_password;
    std::string hypervisor_uri = "qemu:///system";
    std::string service_ca_file;  // empty: the system's trust store
    int service_timeout = 120;
};

inline constexpr const char* kConfigEnv = "VM_REIMAGE_CONFIG";
inline constexpr const char* kDefaultConfigPath = "/etc/vm-reimage/config.toml";

struct SettingsError {
    std::string message;
};

struct LoadedSettings {
    RunSettings settings;
    std::string warning;  // empty when there is nothing to warn about
};

// Reads the settings file. Every problem comes back as one message naming the file and the key.
std::variant<LoadedSettings, SettingsError> load_settings(const std::string& path);
// The same for a text already read; `path` only names the file in messages.
std::variant<LoadedSettings, SettingsError> parse_settings(std::string_view text, const std::string& path);

// The settings file named by VM_REIMAGE_CONFIG, or the default path.
std::string settings_path_from_environment();

}  // namespace vmr
