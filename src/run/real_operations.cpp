#include "run/real_operations.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/file_md5.hpp"
#include "host/disk_locator.hpp"
#include "host/guest_neighbours.hpp"
#include "host/image_swap.hpp"
#include "host/liveness.hpp"
#include "host/power.hpp"
#include "host/set_aside.hpp"
#include "run/domain_lock.hpp"
#include "run/image_restore.hpp"
#include "transfer/download.hpp"
#include "transfer/existing_download.hpp"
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

// stat follows links, so a link to a regular file counts as regular_file and a dangling link as
// nothing. An error other than ENOENT, such as a directory that may not be searched, gives other:
// a path that could not be looked at must not pass for an empty one.
DiskPathLook::Occupant occupant_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? DiskPathLook::Occupant::nothing : DiskPathLook::Occupant::other;
    return S_ISREG(info.st_mode) ? DiskPathLook::Occupant::regular_file : DiskPathLook::Occupant::other;
}

// Unlike occupant_of this looks at the entry itself, so even a dangling link counts as something
// in the way. An error other than ENOENT counts as taken too: only a name known to be absent is
// free.
bool anything_at(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

Result<> RealOperations::lock_domain(const std::string& vm_name) {
    // The vmr:: is needed here and in the calls like it below: inside the class the plain name
    // would find the method itself.
    auto lock = vmr::lock_domain(settings_.lock_dir, vm_name);
    if (!lock) {
        const auto& refusal = lock.error();
        if (!refusal.held) return fail(refusal.message);
        return fail("另一次运行（" + (refusal.holder.empty() ? std::string("pid 未知") : refusal.holder) +
                    "）正在处理该虚拟机");
    }
    // Moving the lock into the member is what makes it outlast this call; as a local it would end
    // at the return and leave the domain unlocked during the run.
    domain_lock_.emplace(*std::move(lock));
    return {};
}

// A failed connection or login leaves probe_session_ as it was and hands its error on unchanged,
// since the interface promises the caller those exact texts. On success the session moves into the
// member, because quit_probe must end this same one.
Result<> RealOperations::connect_probe(const std::string& user, const std::string& password) {
    MyFTP ftp(console_, settings_);
    auto session = ftp.ConnectFTP(settings_.ftp_server, settings_.ftp_port, user, password);
    if (!session) return std::unexpected(session.error());
    probe_session_ = *std::move(session);
    return {};
}

Result<> RealOperations::quit_probe() {
    if (!probe_session_) return fail("no FTP session to end");
    Result<> quit = MyFTP::QuitProbe(*probe_session_);
    probe_session_.reset();
    return quit;
}

Result<Json> RealOperations::caculate_template_md5(const std::string& template_filename) {
    // The client is built for this one call, as in the next two methods, so nothing is carried
    // from one service request to the next.
    return ServiceClient(settings_, console_, clock_).caculate_template_md5(template_filename);
}

Result<Json> RealOperations::get_template_md5(const std::string& template_filename) {
    return ServiceClient(settings_, console_, clock_).get_template_md5(template_filename);
}

Result<Json> RealOperations::create_symlink(const std::string& file_name) {
    return ServiceClient(settings_, console_, clock_).create_symlink(file_name);
}

Result<> RealOperations::check_vm_status_and_shutdown(const std::string& vm_name) {
    return vmr::check_vm_status_and_shutdown(vm_name, settings_.hypervisor_uri, console_, clock_);
}

Result<std::string> RealOperations::get_vda_disk_path(const std::string& vm_name) {
    return vmr::get_vda_disk_path(vm_name, settings_.hypervisor_uri, console_);
}

SetAside RealOperations::rename_file_with_old_suffix(const std::string& file_path) {
    return vmr::rename_file_with_old_suffix(file_path, console_);
}

// Fails only when the disk path itself cannot be found. What goes wrong later is recorded in the
// look instead: an unreadable mark, for example, stays in look.mark as a failure for the caller to
// judge.
Result<DiskPathLook> RealOperations::look_at_disk_path(const std::string& vm_name, const std::string& remotefile,
                                                       std::optional<std::uint64_t> template_size) {
    Silent silent;
    auto disk = vmr::get_vda_disk_path(vm_name, settings_.hypervisor_uri, silent);
    if (!disk) return std::unexpected(disk.error());
    DiskPathLook look;
    look.disk_path = *std::move(disk);
    look.occupant = occupant_of(look.disk_path);
    look.set_aside_taken = anything_at(set_aside_path(look.disk_path));
    look.mark = PartialMark(look.disk_path).inspect();
    // Without a size there is nothing to compare, so shortage stays empty, just as it does when
    // there is room.
    if (template_size) {
        // The directory part of the path: "/data/vm/a.img" gives "/data/vm" and "a.img" gives ".".
        // "/a.img" has its slash at 0, where substr(0, 0) would give an empty string, so the root
        // is named outright.
        const auto slash = look.disk_path.rfind('/');
        const std::string directory = slash == std::string::npos ? "."
                                      : slash == 0                ? "/"
                                                                  : look.disk_path.substr(0, slash);
        look.shortage = room_shortage(directory, bytes_still_needed(look.disk_path, remotefile, *template_size));
    }
    return look;
}

Result<std::uint64_t> RealOperations::probe_download(const std::string& login_name, const std::string& login_password,
                                                     const std::string& remotefile, const ExpectedTemplate& expected) {
    // remote_dir goes before the name exactly as set, with no slash added: "/pub/" and "a.img"
    // make "/pub/a.img", so the setting has to bring its own separator.
    MyFTP ftp(console_, settings_);
    return ftp.ProbeDownload(settings_.ftp_server, settings_.ftp_port, login_name, login_password,
                             settings_.remote_dir + remotefile, expected);
}

Result<DownloadEnd> RealOperations::download_file_from_ftp(const std::string& login_name,
                                                           const std::string& login_password,
                                                           const std::string& remotefile, const std::string& localPath,
                                                           const ExpectedTemplate& expected) {
    return vmr::download_file_from_ftp(console_, settings_, settings_.remote_dir, login_name, login_password,
                                       remotefile, localPath, expected, &clock_);
}

Result<std::string> RealOperations::calculate_md5(const std::string& file_path) {
    return vmr::calculate_md5(file_path);
}

// The mark is found again from the path alone, so this and reject_download need nothing kept from
// the download, only the same localPath.
Result<> RealOperations::finish_download(const std::string& localPath) { return PartialMark(localPath).finish(); }

Result<> RealOperations::reject_download(const std::string& localPath) { return PartialMark(localPath).reject(); }

Result<> RealOperations::forget_guest_neighbours(const std::string& vm_name) {
    return vmr::forget_guest_neighbours(vm_name, settings_.hypervisor_uri, console_);
}

Result<> RealOperations::start_vm(const std::string& vm_name) {
    return vmr::start_vm(vm_name, settings_.hypervisor_uri, console_);
}

std::vector<std::string> RealOperations::get_vm_mac_addresses(const std::string& vm_name) {
    return vmr::get_vm_mac_addresses(vm_name, settings_.hypervisor_uri, console_);
}

std::optional<std::string> RealOperations::repeated_check_until_one_online(const std::vector<std::string>& mac_list,
                                                                           int attempts, int interval) {
    return vmr::repeated_check_until_one_online(mac_list, attempts, interval, console_, clock_);
}

// No console goes along, so the caller has to report the state or the failure itself, as
// run_restore does.
Result<int> RealOperations::domain_state(const std::string& vm_name) {
    return get_domain_state(vm_name, settings_.hypervisor_uri);
}

Result<> RealOperations::put_back_set_aside_image(const std::string& disk_path) {
    return vmr::put_back_set_aside_image(disk_path, console_);
}

// The check comes before the path is given out, so a swap found to be impossible yields its reason
// and no path to download to.
Result<std::string> RealOperations::staged_image_for(const std::string& disk_path) {
    if (auto possible = check_swap_possible(disk_path); !possible) return std::unexpected(possible.error());
    return staged_image_path(disk_path);
}

Result<std::string> RealOperations::swap_in_staged_image(const std::string& disk_path, const std::string& staged_path) {
    return vmr::swap_in_staged_image(disk_path, staged_path, console_);
}

}  // namespace vmr
