#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vmr::test {

// The host's libvirt daemon serving qemu:///system, for tests that need real QEMU guests.
// It holds a machine-wide lock for its whole life, so that no two test programs share the
// daemon (ctest also gives such tests the resource lock "libvirtd"). It starts `libvirtd -d`
// unless a daemon already answers, and stops the daemon again if it started it. Guests that a
// crashed test program left behind are removed when it starts. One at a time per process.
class SystemLibvirtd {
public:
    static constexpr const char* kUri = "qemu:///system";

    enum class Status {
        ready,
        cannot_run,  // not root, or no daemon installed: the caller skips
        failed,      // installed but would not start or answer: the caller fails
    };

    SystemLibvirtd();
    ~SystemLibvirtd();
    SystemLibvirtd(const SystemLibvirtd&) = delete;
    SystemLibvirtd& operator=(const SystemLibvirtd&) = delete;

    Status status() const { return status_; }
    const std::string& reason() const { return reason_; }

    // The daemon this object started; -1 when one was running already (and is not ours to stop).
    pid_t started_pid() const { return started_pid_; }
    // Kills the daemon this object started with SIGKILL, as a crash would, and waits until it is
    // gone. Its guests keep running. False when there is none of ours or it would not go.
    bool kill_daemon();
    // Starts the daemon again after kill_daemon() and waits until it answers.
    bool start_again();

private:
    bool start_daemon();
    bool answers() const;
    void remove_abandoned_guests() const;

    int lock_fd_ = -1;
    pid_t started_pid_ = -1;
    Status status_ = Status::failed;
    std::string reason_;
};

// Runs `virsh -c qemu:///system ARGS...` and returns its exit status and output.
struct VirshResult {
    int status;
    std::string out;
    std::string err;
};
VirshResult virsh(const std::vector<std::string>& args);

// A small software-emulated guest defined (not started) on qemu:///system under a unique name,
// with an 8 MiB qcow2 image in `dir` on target vda and one user-mode interface with `mac`.
// Without a bootable disk it sits in the firmware, stays running and ignores ACPI shutdown
// requests. Destroyed and undefined when the object goes.
class QemuGuest {
public:
    explicit QemuGuest(const std::string& dir, const std::string& mac = "52:54:00:12:34:56");
    ~QemuGuest();
    QemuGuest(const QemuGuest&) = delete;
    QemuGuest& operator=(const QemuGuest&) = delete;

    const std::string& name() const { return name_; }
    const std::string& image() const { return image_; }

    void start() const;          // fails the test if the guest does not start
    std::string state() const;   // as `virsh domstate` words it: "running", "shut off", ...

    // The prefix of every guest name; the creating process's id follows it.
    static constexpr const char* kNamePrefix = "vmr-guest-";

private:
    std::string name_;
    std::string image_;
};

}  // namespace vmr::test
