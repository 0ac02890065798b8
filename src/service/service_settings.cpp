/*
 * Loads the service's settings from a TOML file and rejects values that could not work. A table
 * ties each key to a member of ServiceSettings together with its form or range, and value_problem
 * then checks what the table cannot express, such as the password hash, the networks and the
 * directories. Text-only checks come before those that touch the file system, and the first
 * problem found is the one reported. Paths derived from the settings are filled in only after all
 * checks have passed.
 */
#include "service/service_settings.hpp"

#include <crypt.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/toml_fields.hpp"
#include "service/admission/address_allow_list.hpp"
#include "service/http/listen_endpoint.hpp"

namespace vmr::service {
namespace {

// A list of texts, each without NUL.
TomlField<ServiceSettings> toml_texts(std::vector<std::string> ServiceSettings::*member) {
    // The texts are gathered in a local list and moved into the setting at the end, so a bad item
    // leaves the setting as it was. An empty list is accepted. value_exact does not convert, so a
    // number among the items is refused.
    return {false, "a list of texts in double quotes", [member](const toml::node& node, ServiceSettings& s) {
                const toml::array* array = node.as_array();
                if (!array) return false;
                std::vector<std::string> texts;
                for (const toml::node& item : *array) {
                    auto value = item.value_exact<std::string>();
                    if (!value || value->find('\0') != std::string::npos) return false;
                    texts.push_back(*value);
                }
                s.*member = std::move(texts);
                return true;
            }};
}

// Built on the first call and shared by later ones. A new setting needs an entry here to be read
// from the file.
const TomlFields<ServiceSettings>& fields() {
    using S = ServiceSettings;
    static const TomlFields<S> table = {
        {"listen_address", toml_text(&S::listen_address, false, false)},
        {"listen_port", toml_number(&S::listen_port, 1, 65535, "a whole number from 1 to 65535")},
        {"cert_file", toml_text(&S::cert_file, true, false)},
        {"key_file", toml_text(&S::key_file, true, false)},
        {"user", toml_text(&S::user, true, false)},
        {"password_hash", toml_text(&S::password_hash, true, false)},
        {"templates_dir", toml_text(&S::templates_dir, true, false)},
        {"link_dir", toml_text(&S::link_dir, true, false)},
        {"link_prefix", toml_text(&S::link_prefix, false, false)},
        {"state_file", toml_text(&S::state_file, true, false)},
        {"workers", toml_number(&S::workers, 1, 64, "a whole number from 1 to 64")},
        {"allowed_networks", toml_texts(&S::allowed_networks)},
        {"metrics_listen", toml_text(&S::metrics_listen, false)},
    };
    return table;
}

bool hash_is_usable(const std::string& hash) {
    // A modular-crypt hash that libcrypt knows; anything else would make every login fail,
    // or (for the old DES form) accept passwords cut to eight characters.
    if (hash.size() < 4 || hash[0] != '$') return false;
    // crypt_r needs its work area zeroed before first use, which make_unique does here, and the
    // structure is large enough to be better off on the heap than on the stack.
    auto data = std::make_unique<crypt_data>();
    const char* result = ::crypt_r("probe", hash.c_str(), data.get());
    // The probe is not the real password, so only the form is compared. A bare "$6$salt" yields a
    // result longer than itself and is refused, as is a hash with its end cut off. An unknown
    // method gives null or a text that starts with '*'.
    return result && result[0] == '$' && std::string(result).size() == hash.size();
}

// The directory with every link resolved, or nothing when it is no directory.
std::optional<std::string> real_directory(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free. It gives null when the path does not exist, which is tested before stat uses it.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    struct stat st {};
    if (!resolved || ::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::string(resolved.get());
}

bool is_writable_directory(const std::string& path) {
    // Creating or renaming an entry in a directory takes both write and search permission.
    return real_directory(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// Values that parse but cannot work.
std::string value_problem(const ServiceSettings& s) {
    // Basic authentication sends "user:password" and splits it at the first colon, so a user name
    // with a colon could never match.
    if (s.user.find(':') != std::string::npos) return "key 'user' must not contain ':'";
    if (!hash_is_usable(s.password_hash))
        return "key 'password_hash' must be a password hash as `openssl passwd -6` prints it ($6$salt$hash)";
    if (s.link_prefix.find('/') != std::string::npos) return "key 'link_prefix' must not contain '/'";
    // Index 0 of an empty std::string reads as NUL, so an empty path is refused here as well.
    if (s.templates_dir[0] != '/') return "key 'templates_dir' must be an absolute path";
    if (s.link_dir[0] != '/') return "key 'link_dir' must be an absolute path";
    if (s.state_file[0] != '/') return "key 'state_file' must be an absolute path";
    // load_service_settings puts the trusted hosts file under this name in the state file's own
    // directory, so a state file of the same name would be the very same file.
    if (std::filesystem::path(s.state_file).filename() == kRecentLoginsFileName)
        return std::string("key 'state_file' must not be named ") + kRecentLoginsFileName + ", the trusted hosts file beside it";
    if (auto networks = AddressAllowList::parse(s.allowed_networks); !networks)
        return "key 'allowed_networks': " + networks.error().message;
    if (!s.metrics_listen.empty())
        if (auto metrics = parse_listen_endpoint(s.metrics_listen); !metrics)
            return "key 'metrics_listen': " + metrics.error().message;
    if (!real_directory(s.templates_dir)) return "key 'templates_dir': " + s.templates_dir + " is not a directory";
    if (!real_directory(s.link_dir)) return "key 'link_dir': " + s.link_dir + " is not a directory";
    // access() is called directly, not through is_writable_directory, so that errno can say why it
    // failed.
    if (::access(s.link_dir.c_str(), W_OK | X_OK) != 0)
        return "key 'link_dir': " + s.link_dir + " is not writable: " + std::strerror(errno);
    // For "/var/lib/app/state" this is "/var/lib/app". The state file itself need not exist yet;
    // only its directory is checked.
    const std::string state_dir = std::filesystem::path(s.state_file).parent_path().string();
    if (!is_writable_directory(state_dir))
        return "key 'state_file': the directory " + state_dir + " does not exist or is not writable";
    return {};
}

}  // namespace

std::string service_settings_path_from_environment() {
    return settings_path_from(kServiceConfigEnv, kDefaultServiceConfigPath);
}

Result<ServiceSettings> load_service_settings(const std::string& path) {
    const auto text = read_settings_file(path);
    if (!text) return std::unexpected(text.error());
    ServiceSettings settings;
    if (auto read = read_toml_fields(*text, path, fields(), settings); !read)
        return std::unexpected(read.error());
    // An empty text means that no problem was found.
    if (auto problem = value_problem(settings); !problem.empty())
        return fail("settings file " + path + ": " + problem);
    // Checked above; resolved once here, so every later check of a template's path compares
    // with the directory as the kernel names it.
    settings.templates_dir = *real_directory(settings.templates_dir);
    // This path has no key in the table; it always follows the state file's directory, so moving
    // the state file moves it too.
    settings.recent_logins_file =
        (std::filesystem::path(settings.state_file).parent_path() / kRecentLoginsFileName).string();
    return settings;
}

}  // namespace vmr::service
