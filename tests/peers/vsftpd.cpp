#include "peers/vsftpd.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "peers/server_process.hpp"
#include "peers/test_account.hpp"
#include "support/child.hpp"
#include "support/test_ca.hpp"

namespace vmr::test {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(VMR_VSFTPD_DIR) + "/usr/sbin/vsftpd";

}  // namespace

Vsftpd::Vsftpd() : Vsftpd(Options{}) {}

Vsftpd::Vsftpd(Options options) : options_(std::move(options)) {
    if (!fs::exists(kProgram))
        throw std::runtime_error(kProgram + " is missing: the build unpacks it (apt-get download vsftpd)");
    std::signal(SIGPIPE, SIG_IGN);
    const fs::path dir = dir_.path();
    home_ = make_account_home(dir);
    fs::create_directory(dir / "empty");  // vsftpd's secure_chroot_dir: empty, not writable

    // The host's accounts (vsftpd runs as "nobody" where it can) with the test's account added, and
    // a shadow file with the test's account alone; only vsftpd's namespace sees them.
    const std::string hash = password_hash(options_.password);
    write_file(dir / "passwd", read_file("/etc/passwd") + options_.user + ":x:65534:65534::" + home_ + ":/bin/sh\n");
    write_file(dir / "shadow", options_.user + ":" + hash + ":19000:0:99999:7:::\n");
    fs::permissions(dir / "shadow", fs::perms(0600));
    // OpenSSL's own configuration caps the server's protocol version; vsftpd has no setting for it.
    write_file(dir / "openssl.cnf", std::string("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                                                "system_default = versions\n[versions]\nMaxProtocol = ") +
                                        (options_.tls12_only ? "TLSv1.2" : "TLSv1.3") + "\n");

    const int first_passive = free_port_run(false, 8);
    for (int attempt = 0; attempt < 3 && !daemon_; ++attempt) {
        port_ = free_port();
        // force_local_data_ssl and require_ssl_reuse stay at their defaults (YES): that is the
        // setup the tool must cope with.
        const std::string config = dir / ("vsftpd-" + std::to_string(attempt) + ".conf");
        write_file(config, "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                               "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\n"
                               "ssl_enable=YES\nrsa_cert_file=" + test_ca().server_pem +
                               "\nrsa_private_key_file=" + test_ca().server_key +
                               "\nseccomp_sandbox=NO\npasv_address=127.0.0.1\npasv_min_port=" +
                               std::to_string(first_passive) + "\npasv_max_port=" + std::to_string(first_passive + 7) +
                               "\nsecure_chroot_dir=" + (dir / "empty").string() +
                               // No such PAM service: PAM falls back to "other", which checks the
                               // password against the (namespace's) shadow file.
                               "\npam_service_name=vmr-test-vsftpd\n"
                               "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" + (dir / "vsftpd.log").string() +
                               // vsftpd's own default cipher list is 3DES alone, which OpenSSL 3
                               // no longer offers: with TLS 1.2 it would meet no client at all.
                               (options_.tls12_only ? "\nssl_ciphers=HIGH" : "") + "\n");
        ChildProcess daemon = start(config);
        if (wait_for_port(host(), port_, 10)) {
            daemon_.emplace(std::move(daemon));
        } else if (daemon.running()) {
            break;
        }
    }
    if (!daemon_) throw std::runtime_error("vsftpd did not start listening: " + read_file(dir / "output.txt"));
}

ChildProcess Vsftpd::start(const std::string& config) const {
    const std::string output = dir_ / "output.txt";
    const std::string passwd = dir_ / "passwd";
    const std::string shadow = dir_ / "shadow";
    const std::string openssl_conf = "OPENSSL_CONF=" + (dir_ / "openssl.cnf");
    char* const argv[] = {const_cast<char*>(kProgram.c_str()), const_cast<char*>(config.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(openssl_conf.c_str()), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                          nullptr};
    return start_server_process(argv, envp, output, [&] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) == 0;
    });
}

Vsftpd::~Vsftpd() {
    if (daemon_) {
        daemon_->signal(SIGTERM);
        daemon_->wait();
    }
}

void Vsftpd::put_file(const std::string& name, const std::string& content) const {
    const std::string path = home_ + "/" + name;
    write_file(path, content);
    fs::permissions(path, fs::perms(0644));
}

std::string Vsftpd::log() const { return read_file(dir_ / "vsftpd.log"); }

}  // namespace vmr::test
