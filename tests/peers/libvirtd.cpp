/*
 * Runs the system libvirt daemon and small QEMU guests for tests, with nearly all work done
 * through the virsh command. The constructor takes a file lock, uses a daemon that answers or
 * starts one, then clears leftover guests; only after that is the status ready. started_pid_
 * decides ownership: the destructor and kill_daemon act on a daemon only if that pid is alive.
 * Guest names carry the pid of the process that made them, which is how the cleanup tells
 * abandoned guests from those in use.
 */
#include "peers/libvirtd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vmr::test {
namespace {

constexpr const char* kLockPath = "/run/lock/vm-reimage-libvirtd.lock";
constexpr const char* kPidFile = "/run/libvirtd.pid";
// `libvirtd -d` logs to a file here and will not start without the directory, which only the
// packaging of a full daemon install (not what the tests install) would make. Everything else it
// needs under /var and /run it makes itself.
constexpr const char* kLogDirectory = "/var/log/libvirt";
constexpr auto kStartLimit = std::chrono::seconds(90);
constexpr auto kStopLimit = std::chrono::seconds(30);

bool program_installed(const std::string& name) {
    // Looks in fixed directories rather than PATH, so the sbin directories count even when the
    // caller's PATH lacks them.
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

pid_t read_pid_file() {
    std::ifstream in(kPidFile);
    pid_t pid = -1;
    in >> pid;
    // A missing file, an empty one or one that does not begin with a number leaves the stream
    // failed, which gives -1.
    return in ? pid : -1;
}

// A process that has ended but not been reaped yet (a daemon's parent is gone) counts as gone.
bool process_alive(pid_t pid) {
    // Signal 0 only probes. EPERM means that the process exists but belongs to someone else, so it
    // goes on to the state check. Zero and negative values are turned away first, because kill
    // would take them as process groups.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;  // gone since the signal test
    // The name in parentheses may itself hold spaces and parentheses, so the last ')' marks its
    // end. In "42 (a) b) Z 1" the state is two characters after that one: 'Z', a zombie. A line
    // too short to show a state counts as alive.
    const size_t end_of_name = line.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= line.size() || line[end_of_name + 2] != 'Z';
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

VirshResult virsh(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"virsh", "-c", SystemLibvirtd::kUri};
    argv.insert(argv.end(), args.begin(), args.end());
    const Finished finished = run_command(argv);
    return {finished.status, finished.out, finished.err};
}

SystemLibvirtd::SystemLibvirtd() {
    if (::geteuid() != 0) {
        status_ = Status::cannot_run;
        reason_ = "the system libvirt daemon needs root";
        return;
    }
    if (!program_installed("libvirtd") || !program_installed("virsh") || !program_installed("qemu-system-x86_64")) {
        status_ = Status::cannot_run;
        reason_ = "libvirtd, virsh or qemu-system-x86_64 is not installed (see scripts/install-deps)";
        return;
    }

    // O_CLOEXEC keeps the descriptor out of the programs run from here. A daemon that inherited it
    // would hold the lock after this process had closed its own copy.
    lock_fd_ = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock waits without a limit while another holder has the lock. On failure status_ keeps its
    // initial value, failed.
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) {
        reason_ = std::string("cannot lock ") + kLockPath + ": " + std::strerror(errno);
        return;
    }

    // The probe comes first, so a daemon that already answers is left with started_pid_ at -1 and
    // is never stopped here. When the start fails, start_daemon has already filled in reason_.
    if (!answers() && !start_daemon()) return;
    remove_abandoned_guests();
    status_ = Status::ready;
}

SystemLibvirtd::~SystemLibvirtd() {
    if (process_alive(started_pid_)) {
        // Guests outlive the daemon: whatever a test left running goes first.
        remove_abandoned_guests();
        ::kill(started_pid_, SIGTERM);
        // SIGKILL follows only if the daemon is still there after kStopLimit, 30 seconds.
        if (!poll_until([this] { return !process_alive(started_pid_); }, kStopLimit)) ::kill(started_pid_, SIGKILL);
    }
    // Closing the descriptor releases the lock. It comes last, so the next holder does not meet a
    // daemon that is still being shut down.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SystemLibvirtd::start_daemon() {
    std::error_code made;
    std::filesystem::create_directories(kLogDirectory, made);
    if (made) {
        reason_ = std::string("cannot make ") + kLogDirectory + ": " + made.message();
        return false;
    }
    const Finished started = run_command({"libvirtd", "-d"});
    if (started.status != 0) {
        reason_ = "libvirtd -d exited with " + std::to_string(started.status) + ": " + started.err +
                  " (has scripts/setup-libvirt-host run?)";
        return false;
    }
    // The pid may not be readable yet; the poll below and the last read after it try again while
    // it is -1.
    started_pid_ = read_pid_file();
    bool died = false;
    const bool answered = poll_until([&] {
        if (answers()) return true;
        if (started_pid_ <= 0) started_pid_ = read_pid_file();
        // A daemon that dies ends the wait at once instead of using up the 90 seconds. The poll
        // then stops for either reason, and died tells the two apart.
        died = started_pid_ > 0 && !process_alive(started_pid_);
        return died;
    }, kStartLimit);
    if (!answered || died) {
        reason_ = "libvirtd did not answer on qemu:///system (has scripts/setup-libvirt-host run?)";
        return false;
    }
    if (started_pid_ <= 0) started_pid_ = read_pid_file();
    return true;
}

bool SystemLibvirtd::kill_daemon() {
    if (!process_alive(started_pid_)) return false;
    ::kill(started_pid_, SIGKILL);
    return poll_until([this] { return !process_alive(started_pid_); }, kStopLimit);
}

bool SystemLibvirtd::start_again() {
    if (answers()) return true;
    // Forgets the old pid before anything can fail. start_daemon may return before it reads a new
    // one, and the destructor would then signal whatever process had since been given the old
    // number.
    started_pid_ = -1;
    return start_daemon();
}

bool SystemLibvirtd::answers() const { return virsh({"version"}).status == 0; }

// Guests of this process that are still defined, or of processes that are gone.
void SystemLibvirtd::remove_abandoned_guests() const {
    const VirshResult listed = virsh({"list", "--all", "--name"});
    std::istringstream names(listed.out);
    const std::string prefix = QemuGuest::kNamePrefix;
    for (std::string name; std::getline(names, name);) {
        // This also skips the blank line that virsh prints after the names, as well as guests that
        // are not named by QemuGuest.
        if (name.rfind(prefix, 0) != 0) continue;
        // atol stops at the dash: "vmr-guest-4242-3" gives 4242. A name without a number there
        // gives 0, which process_alive calls dead, so that guest is removed too.
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
        if (owner != ::getpid() && process_alive(owner)) continue;
        // The results are ignored on purpose: destroy fails for a guest that is shut off, and
        // undefine must run all the same.
        virsh({"destroy", name});
        virsh({"undefine", name});
    }
}

QemuGuest::QemuGuest(const std::string& dir, const std::string& mac) {
    static std::atomic<int> counter{0};
    // The pid separates processes and the counter separates guests within one, as in
    // "vmr-guest-4242-1" and "vmr-guest-4242-2". remove_abandoned_guests parses this form, so the
    // pid must stay right after the prefix.
    name_ = kNamePrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    image_ = dir + "/" + name_ + ".qcow2";
    run_checked({"qemu-img", "create", "-q", "-f", "qcow2", image_, "8M"});

    const std::string definition = dir + "/" + name_ + ".xml";
    write_file(definition,
               "<domain type='qemu'>\n"
               "  <name>" + name_ + "</name>\n"
               "  <memory unit='MiB'>64</memory>\n"
               "  <vcpu>1</vcpu>\n"
               "  <os><type arch='x86_64' machine='pc'>hvm</type></os>\n"
               "  <features><acpi/></features>\n"
               "  <devices>\n"
               "    <disk type='file' device='disk'>\n"
               "      <driver name='qemu' type='qcow2'/>\n"
               "      <source file='" + image_ + "'/>\n"
               "      <target dev='vda' bus='virtio'/>\n"
               "    </disk>\n"
               "    <interface type='user'><mac address='" + mac + "'/><model type='virtio'/></interface>\n"
               "    <video><model type='none'/></video>\n"
               "    <memballoon model='none'/>\n"
               "  </devices>\n"
               "</domain>\n");
    const VirshResult defined = virsh({"define", definition});
    if (defined.status != 0) {
        ADD_FAILURE() << "virsh define " << name_ << ": " << defined.err;
        // The destructor does not run when a constructor throws, but at this point there is no
        // definition to remove.
        throw std::runtime_error("cannot define " + name_);
    }
}

QemuGuest::~QemuGuest() {
    // Stopping comes before undefining: undefining a running guest would only make it transient
    // and leave it running.
    virsh({"destroy", name_});
    virsh({"undefine", name_});
}

void QemuGuest::start() const {
    const VirshResult started = virsh({"start", name_});
    if (started.status != 0) {
        ADD_FAILURE() << "virsh start " << name_ << ": " << started.err;
        throw std::runtime_error("cannot start " + name_);
    }
}

std::string QemuGuest::state() const { return trimmed(virsh({"domstate", name_}).out); }

}  // namespace vmr::test
