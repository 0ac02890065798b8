#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/process.hpp"
#include "support/temp_dir.hpp"

namespace vmr::test {

// A real ProFTPD on loopback for one test, as Debian builds it (proftpd-core with mod_tls, from
// the packages the build unpacks into a directory of its own: they conflict with pure-ftpd). Its
// one account is virtual, in an AuthUserFile of the test's, so the host's accounts are never
// touched. TLS is required on the control connection, and on the data connections too when told
// so. Started and listening when constructed, stopped when destroyed.
class Proftpd {
public:
    struct Options {
        std::string user = "vmr-test-ftp";
        std::string password = "secret";
        bool tls_data = false;  // TLSRequired on: plain data connections are refused
    };

    Proftpd();
    explicit Proftpd(Options options);
    ~Proftpd();
    Proftpd(const Proftpd&) = delete;
    Proftpd& operator=(const Proftpd&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    const Options& options() const { return options_; }
    // Files in the account's login directory, readable by the account.
    void put_file(const std::string& name, const std::string& content) const;

    // Each lingering close of a data connection the server made, in order: true when the client's
    // close reached the server while it lingered, false when the linger ran out (the client held
    // its end open, and the end-of-transfer reply waited for TimeoutLinger).
    std::vector<bool> lingering_closes() const;

private:
    ChildProcess start(const std::string& config) const;

    Options options_;
    TempDir dir_;
    std::string home_;
    int port_ = 0;
    std::optional<ChildProcess> daemon_;
};

}  // namespace vmr::test
