#include "run/real_operations.hpp"

#include "host/disk_locator.hpp"
#include "host/liveness.hpp"
#include "host/power.hpp"
#include "host/set_aside.hpp"
#include "transfer/download.hpp"
#include "transfer/md5.hpp"
#include "transfer/partial_mark.hpp"
#include "transfer/service_client.hpp"

namespace vmr {

Result<> RealOperations::connect_probe(const std::string& user, const std::string& password) {
    MyFTP ftp(console_, settings_);
    auto session = ftp.ConnectFTP(settings_.ftp_server, settings_.ftp_port, user, password);
    if (!session) return std::unexpected(session.error());
    probe_session_ = *std::move(session);
    return {};
}

Result<> RealOperations::quit_probe() {
    if (!probe_session_) return fail("no FTP session to end");
    Result<> quit;
    try {
        probe_session_->Quit();
    } catch (const std::exception& e) {
        quit = fail(e.what());
    }
    probe_session_.reset();
    return quit;
}

std::optional<Json> RealOperations::caculate_template_md5(const std::string& template_filename) {
    return ServiceClient(settings_, console_, clock_).caculate_template_md5(template_filename);
}

std::optional<Json> RealOperations::get_template_md5(const std::string& template_filename) {
    return ServiceClient(settings_, console_, clock_).get_template_md5(template_filename);
}

std::optional<Json> RealOperations::create_symlink(const std::string& file_name) {
    return ServiceClient(settings_, console_, clock_).create_symlink(file_name);
}

bool RealOperations::check_vm_status_and_shutdown(const std::string& vm_name) {
    return vmr::check_vm_status_and_shutdown(vm_name, settings_.hypervisor_uri, console_, clock_);
}

std::optional<std::string> RealOperations::get_vda_disk_path(const std::string& vm_name) {
    return vmr::get_vda_disk_path(vm_name, settings_.hypervisor_uri, console_);
}

SetAside RealOperations::rename_file_with_old_suffix(const std::string& file_path) {
    return vmr::rename_file_with_old_suffix(file_path, console_);
}

std::expected<void, DownloadFailure> RealOperations::download_file_from_ftp(const std::string& login_name,
                                                                            const std::string& login_password,
                                                                            const std::string& remotefile,
                                                                            const std::string& localPath) {
    auto downloaded = vmr::download_file_from_ftp(console_, settings_, settings_.remote_dir, login_name, login_password,
                                                  remotefile, localPath);
    downloaded_checksum_.reset();
    if (downloaded.checksum) downloaded_checksum_.emplace(localPath, *std::move(downloaded.checksum));
    return downloaded.outcome;
}

std::optional<std::string> RealOperations::calculate_md5(const std::string& file_path) {
    // The download has been hashing the file while writing it; reading it again is only for
    // when it never opened the file.
    if (downloaded_checksum_ && downloaded_checksum_->first == file_path) {
        auto digest = downloaded_checksum_->second.finish();
        downloaded_checksum_.reset();
        return digest;
    }
    return vmr::calculate_md5(file_path);
}

Result<> RealOperations::finish_download(const std::string& localPath) { return PartialMark(localPath).finish(); }

void RealOperations::start_vm(const std::string& vm_name) {
    vmr::start_vm(vm_name, settings_.hypervisor_uri, console_);
}

std::vector<std::string> RealOperations::get_vm_mac_addresses(const std::string& vm_name) {
    return vmr::get_vm_mac_addresses(vm_name, settings_.hypervisor_uri, console_);
}

std::optional<std::string> RealOperations::repeated_check_until_one_online(const std::vector<std::string>& mac_list,
                                                                           int attempts, int interval) {
    return vmr::repeated_check_until_one_online(mac_list, attempts, interval, console_, clock_);
}

}  // namespace vmr
