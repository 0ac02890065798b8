#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/operations.hpp"

namespace vmr::test {

inline constexpr const char* kMd5 = "0123456789abcdef0123456789abcdef";

// The first bytes of a qcow2 version 3 image of `virtual_size` bytes with 64 KiB clusters, the
// header's fields as published and nothing after them (the extensions end at once); with
// `backing_file`, that name after the extensions' end.
inline std::string qcow2_head(std::uint64_t virtual_size, const std::string& backing_file = "") {
    std::string head(112 + backing_file.size(), '\0');
    const auto put = [&](std::size_t offset, std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i, value >>= 8) head[offset + i] = static_cast<char>(value & 0xff);
    };
    head.replace(0, 4, "QFI\xfb");
    put(4, 3, 4);
    if (!backing_file.empty()) {
        put(8, 112, 8);
        put(16, backing_file.size(), 4);
        head.replace(112, backing_file.size(), backing_file);
    }
    put(20, 16, 4);
    put(24, virtual_size, 8);
    put(96, 4, 4);
    put(100, 104, 4);
    return head;
}

// Operations that record each call as a line and answer as the test sets them up, for the run and
// the restore without any peer.
class FakeOperations : public Operations {
public:
    std::optional<std::string> lock_failure;
    std::optional<std::string> connect_failure;
    std::optional<std::string> quit_failure;
    Result<Json> check_reply = Json{{"md5", kMd5}};
    Result<Json> link_reply = Json{{"link", "done"}};
    // What the look before step 2 finds (its disk path is `disk`'s).
    DiskPathLook::Occupant occupant = DiskPathLook::Occupant::regular_file;
    bool set_aside_taken = false;
    std::string link_target;
    Result<std::optional<MarkedDownload>> mark = std::nullopt;
    std::optional<RoomShortage> shortage;
    std::optional<std::string> probe_failure;
    // The template's first bytes as the probe reads them from the server, and the downloaded
    // file's as read before the start; the format the domain reads its disk in.
    std::string template_head = qcow2_head(1 << 30);
    Result<FileHead> image_head = FileHead{qcow2_head(1 << 30), 1 << 20};
    std::string declared_format = "qcow2";
    std::optional<std::string> stop_failure;
    Result<std::string> disk = std::string("/var/lib/libvirt/images/vps_1.qcow2");
    SetAside set_aside = std::optional<std::string>("/var/lib/libvirt/images/vps_1.qcow2.old");
    std::optional<std::string> download_session_failure;
    // How the transfer ends, and what it learned: by default a whole file whose checksum is to be
    // read by calculate_md5.
    std::optional<std::string> transfer_failure;
    bool download_whole = true;
    std::optional<Result<std::string>> download_md5;
    Result<std::string> file_md5 = std::string(kMd5);
    std::optional<std::string> finish_failure;
    std::optional<std::string> reject_failure;
    std::optional<std::string> forget_failure;
    std::optional<std::string> start_failure;
    std::vector<std::string> macs = {"52:54:00:12:34:56"};
    std::optional<std::string> online = "52:54:00:12:34:56";

    // What domain_state answers, one after the other (the last one again once the list runs out).
    std::vector<Result<int>> states = {5};
    std::optional<std::string> put_back_failure;
    std::optional<std::string> staging_failure;
    std::optional<std::string> swap_failure;
    Result<bool> persistent = true;
    // What the definition of the next boot names; `disk` when unset.
    std::optional<Result<std::string>> next_boot_disk;
    // What get_vda_disk_path answers after the first call; `disk` when unset.
    std::optional<Result<std::string>> disk_after_first_lookup;

    std::vector<std::string> calls;
    std::vector<std::chrono::milliseconds> stop_polls;  // the poll interval of each shutdown asked for

    static Result<> outcome(const std::optional<std::string>& failure) {
        if (failure) return fail(*failure);
        return {};
    }

    Result<> lock_domain(const std::string& vm) override {
        calls.push_back("lock " + vm);
        return outcome(lock_failure);
    }
    Result<> connect_probe(const std::string& user, const std::string& password) override {
        calls.push_back("connect " + user + " " + password);
        return outcome(connect_failure);
    }
    Result<> quit_probe() override {
        calls.push_back("quit");
        return outcome(quit_failure);
    }
    Result<Json> caculate_template_md5(const std::string& name) override {
        calls.push_back("submit " + name);
        return Json{{"status", "queued"}};
    }
    Result<Json> get_template_md5(const std::string& name) override {
        calls.push_back("check " + name);
        return check_reply;
    }
    Result<Json> create_symlink(const std::string& name) override {
        calls.push_back("link " + name);
        return link_reply;
    }
    Result<DiskPathLook> look_at_disk_path(const std::string& vm, const std::string& remotefile,
                                           std::optional<std::uint64_t> size) override {
        calls.push_back("look " + vm + " " + remotefile + (size ? " " + std::to_string(*size) : ""));
        if (!disk) return std::unexpected(disk.error());
        return DiskPathLook{*disk, occupant, set_aside_taken, mark, shortage, link_target, declared_format};
    }
    Result<> check_vm_status_and_shutdown(const std::string& vm, std::chrono::milliseconds poll_interval) override {
        calls.push_back("stop " + vm);
        stop_polls.push_back(poll_interval);
        return outcome(stop_failure);
    }
    Result<VdaDisk> get_vda_disk_path(const std::string& vm) override {
        calls.push_back("locate " + vm);
        const bool again = std::count(calls.begin(), calls.end(), "locate " + vm) > 1;
        const Result<std::string>& found = again && disk_after_first_lookup ? *disk_after_first_lookup : disk;
        if (!found) return std::unexpected(found.error());
        return VdaDisk{*found, declared_format};
    }
    SetAside rename_file_with_old_suffix(const std::string& path) override {
        calls.push_back("rename " + path);
        return set_aside;
    }
    Result<ProbedTemplate> probe_download(const std::string& user, const std::string& password,
                                          const std::string& remotefile, const ExpectedTemplate& expected) override {
        calls.push_back("probe " + user + " " + password + " " + remotefile + " " + expected.md5 +
                        (expected.size ? " " + std::to_string(*expected.size) : ""));
        if (probe_failure) return fail(*probe_failure);
        return ProbedTemplate{expected.size.value_or(1), template_head};
    }
    Result<DownloadEnd> download_file_from_ftp(const std::string& user, const std::string& password,
                                               const std::string& remotefile, const std::string& local,
                                               const ExpectedTemplate& expected) override {
        calls.push_back("download " + user + " " + password + " " + remotefile + " " + local + " " + expected.md5);
        if (download_session_failure) return fail(*download_session_failure);
        DownloadEnd end;
        end.transfer = outcome(transfer_failure);
        end.whole = download_whole;
        end.md5 = download_md5;
        return end;
    }
    Result<std::string> calculate_md5(const std::string& path) override {
        calls.push_back("md5 " + path);
        return file_md5;
    }
    Result<FileHead> read_image_head(const std::string& path) override {
        calls.push_back("head " + path);
        return image_head;
    }
    Result<> finish_download(const std::string& path) override {
        calls.push_back("finish " + path);
        return outcome(finish_failure);
    }
    Result<> reject_download(const std::string& path) override {
        calls.push_back("reject " + path);
        return outcome(reject_failure);
    }
    Result<> forget_guest_neighbours(const std::string& vm) override {
        calls.push_back("forget " + vm);
        return outcome(forget_failure);
    }
    Result<> start_vm(const std::string& vm) override {
        calls.push_back("start " + vm);
        return outcome(start_failure);
    }
    std::vector<std::string> get_vm_mac_addresses(const std::string& vm) override {
        calls.push_back("macs " + vm);
        return macs;
    }
    std::optional<std::string> repeated_check_until_one_online(const std::vector<std::string>& list, int attempts,
                                                               int interval) override {
        calls.push_back("arp " + std::to_string(list.size()) + " " + std::to_string(attempts) + " " +
                        std::to_string(interval));
        return online;
    }
    Result<int> domain_state(const std::string& vm) override {
        calls.push_back("state " + vm);
        if (states.empty()) return fail("无法连接到libvirt守护进程");
        const Result<int> state = states.front();
        if (states.size() > 1) states.erase(states.begin());
        return state;
    }
    Result<> put_back_set_aside_image(const std::string& path) override {
        calls.push_back("put back " + path);
        return outcome(put_back_failure);
    }
    Result<std::string> staged_image_for(const std::string& path) override {
        calls.push_back("staging " + path);
        if (staging_failure) return fail(*staging_failure);
        return path + ".staged";
    }
    Result<std::string> swap_in_staged_image(const std::string& path, const std::string& staged,
                                             const FileDescriptor&) override {
        calls.push_back("swap " + path + " " + staged);
        if (swap_failure) return fail(*swap_failure);
        return path + ".old";
    }
    Result<bool> domain_is_persistent(const std::string& vm) override {
        calls.push_back("persistent " + vm);
        return persistent;
    }
    Result<std::string> get_next_boot_vda_disk_path(const std::string& vm) override {
        calls.push_back("next boot " + vm);
        return next_boot_disk ? *next_boot_disk : disk;
    }
};

}  // namespace vmr::test
