#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/file_descriptor.hpp"
#include "base/free_space.hpp"
#include "base/result.hpp"
#include "base/small_file.hpp"
#include "host/disk_locator.hpp"
#include "host/set_aside.hpp"
#include "transfer/download_end.hpp"
#include "transfer/ftps_session.hpp"
#include "transfer/partial_mark.hpp"
#include "transfer/service_reply.hpp"

namespace vmr {

// What lies at the domain's disk path before anything is touched: enough to tell whether steps 4
// and 5 will accept it, and whether there is room for the template.
struct DiskPathLook {
    enum class Occupant { nothing, regular_file, other, symbolic_link };

    std::string disk_path;
    // What the disk path names; a symbolic link is told as one, whatever it points to.
    Occupant occupant = Occupant::nothing;
    // Something already lies at the set-aside path: step 4 will move nothing.
    bool set_aside_taken = false;
    // The partial-download mark beside the disk path: none, what it says, or why it is no mark.
    Result<std::optional<MarkedDownload>> mark;
    // What the file system lacks for the template; nothing when there is room or its size is unknown.
    std::optional<RoomShortage> shortage;
    // What the symbolic link at the disk path holds, when it is one.
    std::string link_target;
    // The format the domain reads its vda disk in, from the same description as the disk path.
    std::string declared_format = {};
};

// Everything the run sequence asks of the outside world, one call per operation. The real
// implementation talks to the FTPS server, the service, libvirt and the host; tests hand in fakes.
// Each operation prints its own plain lines and returns a Result whose failure says what went
// wrong; the run decides what to print about it and whether to go on.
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

    // The service's parsed replies. create_symlink succeeds when the service made the link,
    // whatever its reply holds (null when it is no JSON).
    virtual Result<Json> caculate_template_md5(const std::string& template_filename) = 0;
    virtual Result<Json> get_template_md5(const std::string& template_filename) = 0;
    virtual Result<Json> create_symlink(const std::string& file_name) = 0;

    // Succeeds when the domain is known not to be running any more (or never was).
    // `poll_interval`: how often the state is read while the guest shuts down.
    virtual Result<> check_vm_status_and_shutdown(const std::string& vm_name,
                                                  std::chrono::milliseconds poll_interval) = 0;
    virtual Result<VdaDisk> get_vda_disk_path(const std::string& vm_name) = 0;
    virtual SetAside rename_file_with_old_suffix(const std::string& file_path) = 0;

    // Looks at the domain's disk path without a word, for a download of `remotefile` (a template
    // of `template_size` bytes, where known). Fails when the disk path cannot be found yet: steps
    // 2 and 3 then say why.
    virtual Result<DiskPathLook> look_at_disk_path(const std::string& vm_name, const std::string& remotefile,
                                                   std::optional<std::uint64_t> template_size) = 0;

    // Everything the download will do up to its first bytes, in a session of its own: so that a
    // server that refuses the data connection, or has another file than the service described, is
    // found before the domain goes down. Returns the file's size on the server and its first
    // bytes, as many as judging its format takes.
    virtual Result<ProbedTemplate> probe_download(const std::string& login_name, const std::string& login_password,
                                                  const std::string& remotefile, const ExpectedTemplate& expected) = 0;

    // Fails only when the download's own session could not be opened or logged in: the run must
    // end at once. Otherwise the DownloadEnd says how the transfer ended and what it learned; the
    // disk path holds whatever arrived, for steps 6 and 7 to judge.
    virtual Result<DownloadEnd> download_file_from_ftp(const std::string& login_name, const std::string& login_password,
                                                       const std::string& remotefile, const std::string& localPath,
                                                       const ExpectedTemplate& expected) = 0;
    // The file's MD5 digest, read from the file; fails when it cannot be read.
    virtual Result<std::string> calculate_md5(const std::string& file_path) = 0;
    // The first bytes of the downloaded file at `localPath`, as many as judging its format takes,
    // and its size; a symbolic link there is refused, not followed.
    virtual Result<FileHead> read_image_head(const std::string& localPath) = 0;
    // Makes a verified download final: the partial-download mark goes and the image is made durable.
    virtual Result<> finish_download(const std::string& localPath) = 0;
    // The whole downloaded file failed its checksum: its mark says so, and the next run starts it over.
    virtual Result<> reject_download(const std::string& localPath) = 0;

    // Once the domain is shut off and before it starts: the host forgets the neighbour entries that
    // carry the domain's MAC addresses, so that only the guest's traffic after the start is found.
    virtual Result<> forget_guest_neighbours(const std::string& vm_name) = 0;
    // Succeeds only when the domain runs afterwards.
    virtual Result<> start_vm(const std::string& vm_name) = 0;
    // Empty when the domain has none or they cannot be listed (the listing says why).
    virtual std::vector<std::string> get_vm_mac_addresses(const std::string& vm_name) = 0;
    // The first address found in the host's neighbour table; nothing after the last look.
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
    // Reports each rename in a plain line. Only the file open at `verified` (the one whose
    // checksum was compared) is moved into place: anything else at `staged_path` fails the swap.
    virtual Result<std::string> swap_in_staged_image(const std::string& disk_path, const std::string& staged_path,
                                                     const FileDescriptor& verified) = 0;

    // Whether the domain is defined persistently; a transient domain is gone once it shuts down.
    virtual Result<bool> domain_is_persistent(const std::string& vm_name) = 0;
    // For a re-image that downloads first, while the domain still runs: the vda disk's file in the
    // definition it will boot next, which an edit since its start can have changed.
    virtual Result<std::string> get_next_boot_vda_disk_path(const std::string& vm_name) = 0;
};

}  // namespace vmr
