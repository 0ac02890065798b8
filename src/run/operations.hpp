#pragma once

#include <optional>
#include <string>
#include <vector>

#include "transfer/service_reply.hpp"

namespace vmr {

// Thrown where the tool must end at once with a given exit status (the download's session
// cannot be opened). Not a std::exception, so that no "catch every failure" swallows it.
struct ToolExit {
    int status;
};

// What the set-aside step did with the disk image.
struct SetAside {
    std::optional<std::string> old_path;       // the image now lies here
    std::optional<std::string> rename_error;   // the rename itself failed: the image is still at the disk path
};

// Everything the run sequence asks of the outside world, one call per operation. The real
// implementation talks to the FTPS server, the service, libvirt and the host; tests hand in fakes.
class Operations {
public:
    virtual ~Operations() = default;

    // Login probe: opens an FTPS session and logs in. Nothing when logged in, else the failure
    // text ("Connect Failed" or "Login Faild").
    virtual std::optional<std::string> connect_probe(const std::string& user, const std::string& password) = 0;
    // Ends the probe's session with QUIT. The failure's message when QUIT was not answered well.
    virtual std::optional<std::string> quit_probe() = 0;

    virtual std::optional<Json> caculate_template_md5(const std::string& template_filename) = 0;
    virtual std::optional<Json> get_template_md5(const std::string& template_filename) = 0;
    virtual std::optional<Json> create_symlink(const std::string& file_name) = 0;

    // True when the domain is known not to be running any more (or never was).
    virtual bool check_vm_status_and_shutdown(const std::string& vm_name) = 0;
    virtual std::optional<std::string> get_vda_disk_path(const std::string& vm_name) = 0;
    virtual SetAside rename_file_with_old_suffix(const std::string& file_path) = 0;

    // May throw ToolExit{1} when its own session cannot be opened.
    virtual void download_file_from_ftp(const std::string& login_name, const std::string& login_password,
                                        const std::string& remotefile, const std::string& localPath) = 0;
    virtual std::optional<std::string> calculate_md5(const std::string& file_path) = 0;
    // Makes a verified download final: the partial-download mark goes and the image is made durable.
    // The failure's message, if that cannot be done.
    virtual std::optional<std::string> finish_download(const std::string& localPath) = 0;

    virtual void start_vm(const std::string& vm_name) = 0;
    virtual std::vector<std::string> get_vm_mac_addresses(const std::string& vm_name) = 0;
    virtual std::optional<std::string> repeated_check_until_one_online(const std::vector<std::string>& mac_list,
                                                                       int attempts, int interval) = 0;
};

}  // namespace vmr
