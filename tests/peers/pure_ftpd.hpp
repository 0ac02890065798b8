#pragma once

#include <memory>
#include <string>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace vmr::test {

// A real pure-ftpd on loopback for one test: one virtual user, TLS required on the control
// connection (data connections plain, or TLS required on them too), passive ports of its own,
// the test CA's certificate. Started and listening when constructed, stopped when destroyed.
class PureFtpd {
public:
    struct Options {
        std::string user = "alice";
        std::string password = "secret";
        bool ipv6 = false;       // listen on ::1 instead of 127.0.0.1
        int passive_ports = 8;   // how many free ports to give it for passive data connections
        bool tls_data = false;   // refuse plain data connections (-Y 3)
        std::string cert_file;   // empty: the test CA's certificate for localhost
        std::string key_file;
        int download_kib_per_second = 0;  // 0: no limit; else each session sends at most this (-T)
    };

    PureFtpd();
    explicit PureFtpd(Options options);
    ~PureFtpd();
    PureFtpd(const PureFtpd&) = delete;
    PureFtpd& operator=(const PureFtpd&) = delete;

    std::string host() const { return options_.ipv6 ? "::1" : "127.0.0.1"; }
    int port() const { return port_; }
    const Options& options() const { return options_; }
    // The user's login directory. Files in it must be readable by uid 65534; put_file sees to that.
    std::string home() const { return home_; }
    void put_file(const std::string& name, const std::string& content) const;
    int first_passive_port() const { return first_passive_; }
    // Kills the session processes the server forked for its clients, as a dropped connection would
    // end them; the server itself goes on accepting.
    void cut_sessions() const;
    int last_passive_port() const { return first_passive_ + options_.passive_ports - 1; }

private:
    Options options_;
    TempDir dir_;
    std::string home_;
    int port_ = 0;
    int first_passive_ = 0;
    std::unique_ptr<Background> daemon_;
};

}  // namespace vmr::test
