#include "run/real_operations.hpp"

#include "host/disk_locator.hpp"
#include "host/liveness.hpp"
#include "host/power.hpp"
#include "host/set_aside.hpp"
#include "run/domain_lock.hpp"
#include "run/image_restore.hpp"
#include "transfer/download.hpp"
#include "transfer/existing_download.hpp"
#include "transfer/md5.hpp"
#include "transfer/partial_mark.hpp"
#include "transfer/service_client.hpp"

namespace vmr {
namespace {

// Where a look that must not speak sends its lines: the step that follows says it all again.
class Silent final : public LineOutput {
public:
    void plain(std::string_view) override {}
    void error(std::string_view) override {}
};

}  // namespace

Result<> RealOperations::lock_domain(const std::string& vm_name) {
    auto lock = vmr::lock_domain(settings_.lock_dir, vm_name);
    if (!lock) {
        const auto& refusal = lock.error();
        if (!refusal.held) return fail(refusal.message);
        return fail("另一次运行（" + (refusal.holder.empty() ? std::string("pid 未知") : refusal.holder) +
                    "）正在处理该虚拟机");
    }
    domain_lock_.emplace(*std::move(lock));
    return {};
}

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
    auto reply = ServiceClient(settings_, console_, clock_).caculate_template_md5(template_filename);
    if (!reply) return std::nullopt;
    return *std::move(reply);
}

std::optional<Json> RealOperations::get_template_md5(const std::string& template_filename) {
    auto reply = ServiceClient(settings_, console_, clock_).get_template_md5(template_filename);
    if (!reply) return std::nullopt;
    return *std::move(reply);
}

std::optional<Json> RealOperations::create_symlink(const std::string& file_name) {
    auto reply = ServiceClient(settings_, console_, clock_).create_symlink(file_name);
    if (!reply) return std::nullopt;
    return *std::move(reply);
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

std::optional<RoomShortage> RealOperations::room_for_template(const std::string& vm_name, const std::string& remotefile,
                                                             std::uint64_t template_size) {
    Silent silent;
    const auto disk = vmr::get_vda_disk_path(vm_name, settings_.hypervisor_uri, silent);
    if (!disk) return std::nullopt;
    const auto slash = disk->rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : disk->substr(0, slash);
    return room_shortage(directory, bytes_still_needed(*disk, remotefile, template_size));
}

Result<std::uint64_t> RealOperations::probe_download(const std::string& login_name, const std::string& login_password,
                                                     const std::string& remotefile, const ExpectedTemplate& expected) {
    MyFTP ftp(console_, settings_);
    return ftp.ProbeDownload(settings_.ftp_server, settings_.ftp_port, login_name, login_password,
                             settings_.remote_dir + remotefile, expected);
}

std::expected<void, DownloadFailure> RealOperations::download_file_from_ftp(const std::string& login_name,
                                                                            const std::string& login_password,
                                                                            const std::string& remotefile,
                                                                            const std::string& localPath,
                                                                            const ExpectedTemplate& expected) {
    auto downloaded = vmr::download_file_from_ftp(console_, settings_, settings_.remote_dir, login_name, login_password,
                                                  remotefile, localPath, expected);
    downloaded_checksum_.reset();
    last_download_whole_ = downloaded.whole;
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
    auto digest = vmr::calculate_md5(file_path);
    if (!digest) return std::nullopt;
    return *std::move(digest);
}

Result<> RealOperations::finish_download(const std::string& localPath) { return PartialMark(localPath).finish(); }

void RealOperations::reject_download(const std::string& localPath) {
    // A file cut short by a failed transfer fails its checksum for want of its tail, which a
    // rerun continues; only a whole file that fails it is worthless.
    if (!last_download_whole_) return;
    if (auto rejected = PartialMark(localPath).reject(); !rejected)
        console_.plain("无法标记校验失败的下载文件: " + rejected.error().message);
}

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

Result<int> RealOperations::domain_state(const std::string& vm_name) {
    return get_domain_state(vm_name, settings_.hypervisor_uri);
}

Result<> RealOperations::put_back_set_aside_image(const std::string& disk_path) {
    return vmr::put_back_set_aside_image(disk_path, console_);
}

}  // namespace vmr
