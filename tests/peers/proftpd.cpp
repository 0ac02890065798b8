/*
 * Starts an unpacked ProFTPD on loopback with a configuration written for each attempt, and reads
 * its trace log to learn how data connections were closed. The constructor lays out the account
 * files, picks ports and tries up to three times to get a listening server; it throws if none
 * comes up, so a constructed object has a daemon. Everything the server reads or writes for the
 * test, including the logs that lingering_closes and the error message use, lies in the object's
 * temporary directory.
 */
#include "peers/proftpd.hpp"

#include <signal.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "peers/server_process.hpp"
#include "peers/test_account.hpp"
#include "support/child.hpp"
#include "support/test_ca.hpp"

namespace vmr::test {
namespace {

namespace fs = std::filesystem;

const std::string kRoot = VMR_PROFTPD_DIR;
const std::string kProgram = kRoot + "/usr/sbin/proftpd";

}  // namespace

Proftpd::Proftpd() : Proftpd(Options{}) {}

Proftpd::Proftpd(Options options) : options_(std::move(options)) {
    if (!fs::exists(kProgram))
        throw std::runtime_error(kProgram + " is missing: the build unpacks it (apt-get download proftpd-core)");
    // Applies to the whole process: writing to a connection the server has closed then returns
    // EPIPE instead of ending the test program.
    std::signal(SIGPIPE, SIG_IGN);
    const fs::path dir = dir_.path();
    home_ = make_account_home(dir);
    write_file(dir / "passwd", options_.user + ":" + password_hash(options_.password) + ":65534:65534::" + home_ +
                                   ":/bin/sh\n");
    // The file holds the password hash, so only its owner may read it.
    fs::permissions(dir / "passwd", fs::perms(0600));
    write_file(dir / "group", "nogroup:x:65534:\n");

    // A run of eight neighbouring ports, since PassivePorts takes a range: a first port of 40000
    // gives 40000 to 40007. The 7 added in the configuration must change together with this 8.
    const int first_passive = free_port_run(false, 8);
    for (int attempt = 0; attempt < 3 && !daemon_; ++attempt) {
        // The port is free only at the moment of the probe. If someone takes it before the server
        // binds, the server exits and the next round picks another.
        port_ = free_port();
        const std::string config = dir / ("proftpd-" + std::to_string(attempt) + ".conf");
        // Debian's settings where they matter to the tool: no DefaultTransferMode (so SIZE is
        // refused in ASCII mode) and the default TimeoutLinger. The netio trace tells how each
        // data connection's lingering close ended.
        write_file(config,
                   "ServerType standalone\nDefaultServer on\nPort " + std::to_string(port_) +
                       "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nUser nobody\nGroup nogroup\n"
                       "PidFile " + (dir / "proftpd.pid").string() + "\nScoreboardFile " +
                       (dir / "scoreboard").string() +
                       "\nDelayTable none\nWtmpLog off\nUseReverseDNS off\n"
                       "ModulePath " + kRoot + "/usr/lib/proftpd\nLoadModule mod_tls.c\n"
                       "AuthOrder mod_auth_file.c\nAuthUserFile " + (dir / "passwd").string() +
                       "\nAuthGroupFile " + (dir / "group").string() +
                       "\nRequireValidShell off\nDefaultRoot ~\nPassivePorts " + std::to_string(first_passive) + " " +
                       std::to_string(first_passive + 7) + "\nSystemLog " + (dir / "system.log").string() +
                       "\nTraceLog " + (dir / "trace.log").string() + "\nTrace netio:8\n"
                       "TLSEngine on\nTLSProtocol TLSv1.2 TLSv1.3\nTLSRSACertificateFile " + test_ca().server_pem +
                       "\nTLSRSACertificateKeyFile " + test_ca().server_key + "\nTLSRequired " +
                       (options_.tls_data ? "on" : "ctrl") + "\nTLSLog " + (dir / "tls.log").string() + "\n");
        ChildProcess daemon = start(config);
        if (wait_for_port(host(), port_, 10)) {
            daemon_.emplace(std::move(daemon));
        } else if (daemon.running()) {
            // Still running but not listening is not a port clash, so another port would not help;
            // the loop ends and the exception below carries the output.
            break;
        }
    }
    if (!daemon_) throw std::runtime_error("ProFTPD did not start listening: " + read_file(dir / "output.txt"));
}

ChildProcess Proftpd::start(const std::string& config) const {
    const std::string output = dir_ / "output.txt";
    const std::string libraries = "LD_LIBRARY_PATH=" + kRoot + "/usr/lib/x86_64-linux-gnu";
    // With -n the server stays in the foreground, so the child is the server itself and the
    // destructor's signal and wait reach it. The casts are there because an argv array holds
    // pointers to non-const char.
    char* const argv[] = {const_cast<char*>(kProgram.c_str()), const_cast<char*>("-n"), const_cast<char*>("-c"),
                          const_cast<char*>(config.c_str()), nullptr};
    // The server gets just these two variables instead of the test's environment. The library path
    // lets the unpacked binary find the libraries unpacked with it.
    char* const envp[] = {const_cast<char*>(libraries.c_str()), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                          nullptr};
    return start_server_process(argv, envp, output);
}

Proftpd::~Proftpd() {
    if (daemon_) {
        daemon_->signal(SIGTERM);
        // The wait keeps the server from outliving dir_, which holds its logs and is destroyed
        // after this body.
        daemon_->wait();
    }
}

void Proftpd::put_file(const std::string& name, const std::string& content) const {
    const std::string path = home_ + "/" + name;
    write_file(path, content);
    fs::permissions(path, fs::perms(0644));
}

std::vector<bool> Proftpd::lingering_closes() const {
    // "lingering N secs before closing fd F", then "received data for reading on fd F" when the
    // client's close (its FIN) arrives, and "done lingering, closing fd F" at the end either way.
    static const std::regex lingering(R"(lingering \d+ secs before closing fd (\d+))");
    static const std::regex received(R"(received data for reading on fd (\d+))");
    static const std::regex done(R"(done lingering, closing fd (\d+))");
    std::vector<bool> closes;
    std::istringstream trace(read_file(dir_ / "trace.log"));
    // The descriptor now lingering, or empty when there is none. The patterns need at least one
    // digit, so an empty value matches no line, and lines about other descriptors are passed over.
    std::string open_fd;
    bool client_closed = false;
    for (std::string line; std::getline(trace, line);) {
        std::smatch m;
        if (std::regex_search(line, m, lingering)) {
            // A second lingering line before the matching done line must not wipe out a client
            // close already seen.
            if (open_fd.empty()) client_closed = false;
            open_fd = m[1];
        } else if (std::regex_search(line, m, received) && m[1] == open_fd) {
            client_closed = true;
        } else if (std::regex_search(line, m, done) && m[1] == open_fd) {
            // For fd 9, the lines lingering, received, done add true; lingering followed directly
            // by done adds false. A linger with no done line yet adds nothing.
            closes.push_back(client_closed);
            // The server may reuse the number for its next data connection, so the next lingering
            // line has to start afresh.
            open_fd.clear();
        }
    }
    return closes;
}

}  // namespace vmr::test
