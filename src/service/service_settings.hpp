#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/service_protocol.hpp"

namespace vmr::service {

// The service's fixed values, read once at start.
struct ServiceSettings {
    std::string listen_address = "127.0.0.1";
    int listen_port = 8443;
    std::string cert_file;
    std::string key_file;
    std::string user;
    std::string password_hash;  // crypt(3) form, as `openssl passwd -6` prints it
    std::string templates_dir;  // once loaded, with every link resolved
    std::string link_dir;
    std::string link_prefix = std::string(protocol::kDefaultLinkPrefix);
    std::string state_file;
    int workers = 2;
    // CIDR blocks the hosts connect from; empty: every address.
    std::vector<std::string> allowed_networks;
    // Where GET /metrics is served over plain HTTP ("127.0.0.1:9464", "[::1]:9464"); empty: nowhere.
    std::string metrics_listen;
    // Not a key: the addresses that logged in lately, kept beside `state_file` once loaded.
    std::string recent_logins_file;
};

// The name of the file of recent logins in the directory of the state file (its name, as the
// operator sees it, says "trusted hosts").
inline constexpr const char* kRecentLoginsFileName = "trusted-hosts.json";

inline constexpr const char* kServiceConfigEnv = "VM_REIMAGE_SERVICE_CONFIG";
inline constexpr const char* kDefaultServiceConfigPath = "/etc/vm-reimage/service.toml";

// Reads and checks the settings file, the directories it names included; every problem is one
// message naming the file and the key.
Result<ServiceSettings> load_service_settings(const std::string& path);

// The file named by VM_REIMAGE_SERVICE_CONFIG, or the default path.
std::string service_settings_path_from_environment();

}  // namespace vmr::service
