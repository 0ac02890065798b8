#pragma once

#include <string>
#include <string_view>

#include "base/free_space.hpp"
#include "base/result.hpp"
#include "protocol/service_protocol.hpp"
#include "run/domain_lock.hpp"
#include "transfer/ftps_session.hpp"
#include "transfer/service_client.hpp"

namespace vmr {

// The run's fixed values. Complete before the first question, read-only afterwards. The FTPS
// server's and the service's parts are handed as they are to the layer that talks to each.
struct RunSettings : FtpsSettings, ServiceClientSettings {
    std::string remote_dir = "/ftp-download/";
    std::string link_prefix = std::string(protocol::kDefaultLinkPrefix);
    std::string hypervisor_uri = "qemu:///system";
    // Seconds that virsh, arp or ip may take before it is killed: they answer a healthy host in
    // well under a second, and one that hangs must not hold the run with the domain down.
    int program_timeout = 60;
    // Fetch and verify the new image beside the running domain's, and stop the domain only for
    // the swap. The command line's --download-first turns it on as well.
    bool download_first = false;
    // What the download must leave free on the image's file system.
    RoomMargin room_margin;
    // Not a key of the settings file: every run on the host must use the same directory.
    std::string lock_dir = std::string(kDefaultLockDir);
};

inline constexpr const char* kConfigEnv = "VM_REIMAGE_CONFIG";
inline constexpr const char* kDefaultConfigPath = "/etc/vm-reimage/config.toml";

struct LoadedSettings {
    RunSettings settings;
    std::string warning;  // empty when there is nothing to warn about
};

// Reads the settings file. Every problem comes back as one message naming the file and the key.
Result<LoadedSettings> load_settings(const std::string& path);
// The same for a text already read; `path` only names the file in messages.
Result<LoadedSettings> parse_settings(std::string_view text, const std::string& path);

// The settings file named by VM_REIMAGE_CONFIG, or the default path.
std::string settings_path_from_environment();

}  // namespace vmr
