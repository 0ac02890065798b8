#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "host/process.hpp"
#include "support/temp_dir.hpp"

namespace vmr::test {

// A real vsftpd on loopback for one test, from the Debian package that the build unpacks into
// its own directory (the package itself conflicts with pure-ftpd). TLS is on with vsftpd's
// defaults otherwise: logins and data connections must use TLS, and a data connection must
// resume the control connection's TLS session. Its one local account lives only in a mount
// namespace of the server's own, where the test's passwd and shadow files stand in for the
// host's, so the host's accounts are never touched and nothing is left to clean up.
// Started and listening when constructed, stopped when destroyed.
class Vsftpd {
public:
    struct Options {
        std::string user = "vmr-test-ftp";
        std::string password = "secret";
        bool tls12_only = false;  // the server offers nothing newer than TLS 1.2
    };

    Vsftpd();
    explicit Vsftpd(Options options);
    ~Vsftpd();
    Vsftpd(const Vsftpd&) = delete;
    Vsftpd& operator=(const Vsftpd&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    const Options& options() const { return options_; }
    // Files in the account's login directory, readable by the account.
    void put_file(const std::string& name, const std::string& content) const;
    // What the server logged, with every FTP command and reply.
    std::string log() const;

private:
    // Starts vsftpd in a mount namespace of its own with the test's account files over the
    // host's; the child does nothing but system calls between fork and exec.
    ChildProcess start(const std::string& config) const;

    Options options_;
    TempDir dir_;
    std::string home_;
    int port_ = 0;
    std::optional<ChildProcess> daemon_;
};

}  // namespace vmr::test
