#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "host/set_aside.hpp"
#include "base/free_space.hpp"
#include "transfer/ftps_session.hpp"
#include "transfer/service_reply.hpp"

namespace vmr {

// Everything the run sequence asks of the outside world, one call per operation. The real
// implementation talks to the FTPS server, the service, libvirt and the host; tests hand in fakes.
// Each operation prints its own plain lines; what it hands back is for the run to decide on.
class Operations {
public:
    virtual ~Operations() = default;

    // Takes this host's lock on the domain for as long as this object lives: one run or restore
    // per domain at a time. The failure says who holds it, or why it could not be taken.
    virtual Result<> lock_domain(const std::string& vm_name) = 0;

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

    // What the file system of the domain's disk path lacks for a template of `template_size` bytes,
    // counting what a partial download of `remotefile` there already holds; nothing when there is
    // room, or when the disk path cannot be found yet (steps 2 and 3 then say why).
    virtual std::optional<RoomShortage> room_for_template(const std::string& vm_name, const std::string& remotefile,
                                                          std::uint64_t template_size) = 0;

    // Everything the download will do up to its first byte, in a session of its own: so that a
    // server that refuses the data connection, or has another file than the service described, is
    // found before the domain goes down. Returns the file's size on the server.
    virtual Result<std::uint64_t> probe_download(const std::string& login_name, const std::string& login_password,
                                                 const std::string& remotefile, const ExpectedTemplate& expected) = 0;

    virtual std::expected<void, DownloadFailure> download_file_from_ftp(const std::string& login_name,
                                                                        const std::string& login_password,
                                                                        const std::string& remotefile,
                                                                        const std::string& localPath,
                                                                        const ExpectedTemplate& expected) = 0;
    // The file's MD5 digest; nothing when it cannot be read.
    virtual std::optional<std::string> calculate_md5(const std::string& file_path) = 0;
    // Makes a verified download final: the partial-download mark goes and the image is made durable.
    virtual Result<> finish_download(const std::string& localPath) = 0;
    // The download failed its checksum. When the whole file had arrived, its mark says so and the
    // next run starts it over; a file cut short stays to be continued. A failure to say so is
    // reported in a plain line; the run ends either way.
    virtual void reject_download(const std::string& localPath) = 0;

    virtual void start_vm(const std::string& vm_name) = 0;
    virtual std::vector<std::string> get_vm_mac_addresses(const std::string& vm_name) = 0;
    virtual std::optional<std::string> repeated_check_until_one_online(const std::vector<std::string>& mac_list,
                                                                       int attempts, int interval) = 0;

    // For the restore: the domain's state (a virDomainState value).
    virtual Result<int> domain_state(const std::string& vm_name) = 0;
    // For the restore: puts the set-aside image back at `disk_path`, keeping or removing what is
    // there (see run/image_restore.hpp). Reports in its own plain lines.
    virtual Result<> put_back_set_aside_image(const std::string& disk_path) = 0;

    // For a re-image that downloads first, while the domain still runs: where the new image is
    // staged beside `disk_path`, once it is known that the swap can be made; the failure says
    // what stands in the way.
    virtual Result<std::string> staged_image_for(const std::string& disk_path) = 0;
    // With the domain shut off: the image at `disk_path` set aside as "<disk_path>.old", the
    // staged image renamed to `disk_path`, the directory synced. Returns the set-aside path.
    // Reports each rename in a plain line.
    virtual Result<std::string> swap_in_staged_image(const std::string& disk_path, const std::string& staged_path) = 0;
};

}  // namespace vmr
