#include "service/service_settings.hpp"

#include <crypt.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <toml++/toml.h>

namespace vmr::service {
namespace {

struct Field {
    bool required;
    const char* expected;
    std::function<bool(const toml::node&, ServiceSettings&)> assign;  // false: wrong type or range
};

Field text(std::string ServiceSettings::*member, bool required) {
    return {required, "a non-empty text in double quotes", [member](const toml::node& node, ServiceSettings& s) {
                auto value = node.value_exact<std::string>();
                if (!value || value->empty()) return false;
                s.*member = *value;
                return true;
            }};
}

Field number(int ServiceSettings::*member, long long min, long long max, const char* expected) {
    return {false, expected, [member, min, max](const toml::node& node, ServiceSettings& s) {
                auto value = node.value_exact<int64_t>();
                if (!value || *value < min || *value > max) return false;
                s.*member = static_cast<int>(*value);
                return true;
            }};
}

const std::map<std::string, Field, std::less<>>& fields() {
    static const std::map<std::string, Field, std::less<>> table = {
        {"listen_address", text(&ServiceSettings::listen_address, false)},
        {"listen_port", number(&ServiceSettings::listen_port, 1, 65535, "a whole number from 1 to 65535")},
        {"cert_file", text(&ServiceSettings::cert_file, true)},
        {"key_file", text(&ServiceSettings::key_file, true)},
        {"user", text(&ServiceSettings::user, true)},
        {"password_hash", text(&ServiceSettings::password_hash, true)},
        {"templates_dir", text(&ServiceSettings::templates_dir, true)},
        {"link_dir", text(&ServiceSettings::link_dir, true)},
        {"link_prefix", text(&ServiceSettings::link_prefix, false)},
        {"state_file", text(&ServiceSettings::state_file, true)},
        {"workers", number(&ServiceSettings::workers, 1, 64, "a whole number from 1 to 64")},
    };
    return table;
}

bool hash_is_usable(const std::string& hash) {
    // A modular-crypt hash that libcrypt knows; anything else would make every login fail,
    // or (for the old DES form) accept passwords cut to eight characters.
    if (hash.size() < 4 || hash[0] != '$') return false;
    auto data = std::make_unique<crypt_data>();
    const char* result = ::crypt_r("probe", hash.c_str(), data.get());
    return result && result[0] == '$' && std::string(result).size() == hash.size();
}

// Values that parse but cannot work.
std::string value_problem(const ServiceSettings& s) {
    if (s.user.find(':') != std::string::npos) return "key 'user' must not contain ':'";
    if (!hash_is_usable(s.password_hash))
        return "key 'password_hash' must be a password hash as `openssl passwd -6` prints it ($6$salt$hash)";
    if (s.link_prefix.find('/') != std::string::npos) return "key 'link_prefix' must not contain '/'";
    if (s.templates_dir[0] != '/') return "key 'templates_dir' must be an absolute path";
    if (s.link_dir[0] != '/') return "key 'link_dir' must be an absolute path";
    if (s.state_file[0] != '/') return "key 'state_file' must be an absolute path";
    return {};
}

}  // namespace

std::string service_settings_path_from_environment() {
    const char* path = std::getenv(kServiceConfigEnv);
    return path && *path ? path : kDefaultServiceConfigPath;
}

std::variant<ServiceSettings, ServiceSettingsError> load_service_settings(const std::string& path) {
    const std::string where = "settings file " + path;
    toml::table table;
    try {
        table = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        if (begin.line == 0)
            return ServiceSettingsError{where + ": cannot be read: " + std::string(e.description())};
        return ServiceSettingsError{where + ", line " + std::to_string(begin.line) + ": " +
                                    std::string(e.description())};
    }

    ServiceSettings settings;
    for (const auto& [key, node] : table) {
        auto field = fields().find(key.str());
        if (field == fields().end())
            return ServiceSettingsError{where + ": unknown key '" + std::string(key.str()) + "'"};
        if (!field->second.assign(node, settings))
            return ServiceSettingsError{where + ": key '" + std::string(key.str()) + "' must be " +
                                        field->second.expected};
    }
    for (const auto& [key, field] : fields())
        if (field.required && !table.contains(key))
            return ServiceSettingsError{where + ": missing key '" + key + "'"};
    if (auto problem = value_problem(settings); !problem.empty()) return ServiceSettingsError{where + ": " + problem};
    return settings;
}

}  // namespace vmr::service
