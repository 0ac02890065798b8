/*
 * Implements Operations for a real run, so the code that drives a run can work against the
 * interface alone. The object borrows the run's settings, console and clock, and owns a file lock
 * and an FTPS session, either of which may be empty and can outlast a single call. Callers depend
 * on the order of calls: the restore takes the domain lock, checks the domain's state, finds the
 * disk, puts the old image back, clears the neighbour entries and only then starts the domain.
 */
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/file_lock.hpp"
#include "run/console.hpp"
#include "run/operations.hpp"
#include "run/settings.hpp"
#include "transfer/ftps_session.hpp"

namespace vmr {

// The operations as the tool runs them for real: each hands the run's settings, console and
// clock to the layer that does the work.
class RealOperations final : public Operations {
public:
    RealOperations(const RunSettings& settings, Console& console, Clock& clock)
        : settings_(settings), console_(console), clock_(clock) {}

    Result<> lock_domain(const std::string& vm_name) override;

    Result<> connect_probe(const std::string& user, const std::string& password) override;
    Result<> quit_probe() override;

    Result<Json> caculate_template_md5(const std::string& template_filename) override;
    // The service step takes the MD5 and the size from this reply alone; it drops the one from
    // caculate_template_md5.
    Result<Json> get_template_md5(const std::string& template_filename) override;
    Result<Json> create_symlink(const std::string& file_name) override;

    Result<> check_vm_status_and_shutdown(const std::string& vm_name, std::chrono::milliseconds poll_interval) override;
    Result<VdaDisk> get_vda_disk_path(const std::string& vm_name) override;
    SetAside rename_file_with_old_suffix(const std::string& file_path) override;

    Result<DiskPathLook> look_at_disk_path(const std::string& vm_name, const std::string& remotefile,
                                           std::optional<std::uint64_t> template_size) override;

    Result<ProbedTemplate> probe_download(const std::string& login_name, const std::string& login_password,
                                          const std::string& remotefile, const ExpectedTemplate& expected) override;
    // A value here does not mean a complete file: DownloadEnd carries its own whole flag, which a
    // caller must test as well.
    Result<DownloadEnd> download_file_from_ftp(const std::string& login_name, const std::string& login_password,
                                               const std::string& remotefile, const std::string& localPath,
                                               const ExpectedTemplate& expected) override;
    Result<std::string> calculate_md5(const std::string& file_path) override;
    Result<FileHead> read_image_head(const std::string& localPath) override;
    Result<> finish_download(const std::string& localPath) override;
    Result<> reject_download(const std::string& localPath) override;

    Result<> forget_guest_neighbours(const std::string& vm_name) override;
    Result<> start_vm(const std::string& vm_name) override;
    std::vector<std::string> get_vm_mac_addresses(const std::string& vm_name) override;
    std::optional<std::string> repeated_check_until_one_online(const std::vector<std::string>& mac_list, int attempts,
                                                               int interval) override;

    Result<int> domain_state(const std::string& vm_name) override;
    Result<> put_back_set_aside_image(const std::string& disk_path) override;

    Result<std::string> staged_image_for(const std::string& disk_path) override;
    // The descriptor is borrowed: the caller still owns verified after the call.
    Result<std::string> swap_in_staged_image(const std::string& disk_path, const std::string& staged_path,
                                             const FileDescriptor& verified) override;

    Result<bool> domain_is_persistent(const std::string& vm_name) override;
    Result<std::string> get_next_boot_vda_disk_path(const std::string& vm_name) override;

private:
    // The setting counts whole seconds and the conversion to milliseconds is exact, so the default
    // of 60 gives 60000 ms.
    std::chrono::milliseconds program_time_limit() const { return std::chrono::seconds(settings_.program_timeout); }

    // Held by reference, so the settings, console and clock must outlive this object.
    const RunSettings& settings_;
    Console& console_;
    Clock& clock_;
    // Members are destroyed in reverse order of declaration, so a session still held goes before
    // the lock does.
    std::optional<FileLock> domain_lock_;
    std::optional<FtpsSession> probe_session_;
};

}  // namespace vmr
