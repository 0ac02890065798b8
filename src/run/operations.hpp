#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "host/set_aside.hpp"
#include "transfer/ftps_session.hpp"
#include "transfer/service_reply.hpp"

namespace vmr {

// Everything the run sequence asks of the outside world, one call per operation. The real
// implementation talks to the FTPS server, the service, libvirt and the host; tests hand in fakes.
// Each operation prints its own plain lines; what it hands back is for the run to decide on.
class Operations {
public:
    virtual ~Operations() = default;

    // Login probe: opens an FTPS session and logs in. The failure text is "Connect Failed" or
    // "Login Faild".
    virtual Result<> connect_probe(const std::string& user, const std::string& password) = 0;
    // Ends the probe's session with QUIT; fails when QUIT was not answered well.
    virtual Result<> quit_probe() = 0;

    // The service's parsed replies; nothing when there is none to use.
    virtual std::optional<Json> caculate_template_md5(const std::string& template_filename) = 0;
    virtual std::optional<Json> get_template_md5(const std::string& template_filename) = 0;
    virtual std::optional<Json> create_symlink(const std::string& file_name) = 0;

    // True when the domain is known not to be running any more (or never was).
    virtual bool check_vm_status_and_shutdown(const std::string& vm_name) = 0;
    virtual std::optional<std::string> get_vda_disk_path(const std::string& vm_name) = 0;
    virtual SetAside rename_file_with_old_suffix(const std::string& file_path) = 0;

    virtual std::expected<void, DownloadFailure> download_file_from_ftp(const std::string& login_name,
                                                                        const std::string& login_password,
                                                                        const std::string& remotefile,
                                                                        const std::string& localPath) = 0;
    // The file's MD5 digest; nothing when it cannot be read.
    virtual std::optional<std::string> calculate_md5(const std::string& file_path) = 0;
    // Makes a verified download final: the partial-download mark goes and the image is made durable.
    virtual Result<> finish_download(const std::string& localPath) = 0;

    virtual void start_vm(const std::string& vm_name) = 0;
    virtual std::vector<std::string> get_vm_mac_addresses(const std::string& vm_name) = 0;
    virtual std::optional<std::string> repeated_check_until_one_online(const std::vector<std::string>& mac_list,
                                                                       int attempts, int interval) = 0;
};

}  // namespace vmr
