/*
 * Runs pure-ftpd as a background child with one virtual user. The constructor builds the user
 * database, reserves a passive port range and then tries up to three control ports, keeping the
 * first server that listens and throwing if there is none. The other methods rely on that:
 * cut_sessions uses daemon_ without a check. The log takes both output streams of the server and
 * becomes the text of the exception when it does not start.
 */
#include "peers/pure_ftpd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "peers/test_account.hpp"
#include "support/test_ca.hpp"

namespace vmr::test {
namespace {

namespace fs = std::filesystem;

}  // namespace

PureFtpd::PureFtpd() : PureFtpd(Options{}) {}

PureFtpd::PureFtpd(Options options) : options_(std::move(options)) {
    // A server that closes a connection must give the client an error, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    const fs::path dir = dir_.path();
    home_ = make_account_home(dir);
    // SHA-512 crypt: pure-pw's own default (argon2id) takes seconds per login.
    const std::string hash = password_hash(options_.password);
    const std::string users = (dir / "users.txt").string();
    const std::string database = (dir / "users.pdb").string();
    write_file(users, options_.user + ":" + hash + ":65534:65534::" + home_ + "::::::::::::\n");
    // The server is given the compiled database, not the text file, so this has to run after the
    // file is written and before the server starts.
    run_checked({"pure-pw", "mkdb", database, "-f", users});

    const std::string cert = options_.cert_file.empty() ? test_ca().server_pem : options_.cert_file;
    const std::string key = options_.key_file.empty() ? test_ca().server_key : options_.key_file;
    // Chosen once and kept for all attempts; only the control port changes between them. With
    // first port 40000 and the default of 8, last_passive_port() is 40007.
    first_passive_ = free_port_run(options_.ipv6, options_.passive_ports);
    const std::string log = (dir / "pure-ftpd.log").string();
    for (int attempt = 0; attempt < 3 && !daemon_; ++attempt) {
        port_ = free_port();
        std::vector<std::string> argv = {"pure-ftpd",
                                         "-S", host() + "," + std::to_string(port_),
                                         "-l", "puredb:" + database,
                                         "-E", "-H",
                                         "-Y", options_.tls_data ? "3" : "2",
                                         "-2", cert + "," + key,
                                         "-p", std::to_string(first_passive_) + ":" + std::to_string(last_passive_port())};
        if (options_.download_kib_per_second > 0) {
            argv.push_back("-T");
            argv.push_back(std::to_string(options_.download_kib_per_second));
        }
        // -P sets the address announced in passive replies. The PASV reply has room for an IPv4
        // address only, so the option is left out for ::1.
        if (!options_.ipv6) {
            argv.push_back("-P");
            argv.push_back(host());
        }
        auto daemon = std::make_unique<Background>(argv, log, log);
        if (wait_for_port(host(), port_, 10)) {
            // Filling daemon_ also ends the loop through its condition.
            daemon_ = std::move(daemon);
        } else if (!daemon->running()) {
            continue;  // most likely someone took the port in between: try another
        } else {
            break;
        }
    }
    if (!daemon_) throw std::runtime_error("pure-ftpd did not start listening: " + read_file(log));
}

PureFtpd::~PureFtpd() {
    if (daemon_) daemon_->stop(SIGTERM);
}

void PureFtpd::cut_sessions() const {
    // A session may have forked a helper of its own: every process below the server goes.
    std::vector<pid_t> below;
    // Walks the process tree with a stack. With server 100, session 101 and its helper 102, below
    // becomes 101, 102; the server's own pid is only a starting point and is never added, so it
    // survives.
    for (std::vector<pid_t> parents{daemon_->pid()}; !parents.empty();) {
        const pid_t parent = parents.back();
        parents.pop_back();
        const std::string id = std::to_string(parent);
        std::istringstream children(read_file("/proc/" + id + "/task/" + id + "/children"));
        for (pid_t child; children >> child;) {
            below.push_back(child);
            parents.push_back(child);
        }
    }
    // Killing waits until the whole tree is listed: once a parent dies its children are given to
    // another process and could no longer be found below the server.
    for (const pid_t process : below) ::kill(process, SIGKILL);
}

void PureFtpd::put_file(const std::string& name, const std::string& content) const {
    const std::string path = home_ + "/" + name;
    write_file(path, content);
    fs::permissions(path, fs::perms(0644));
}

}  // namespace vmr::test
