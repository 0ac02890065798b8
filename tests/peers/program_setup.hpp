#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "peers/pure_ftpd.hpp"
#include "peers/service_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace vmr::test {

// What the built vm-reimage needs around it for a whole run: a template the service serves, which
// the FTP server's unprivileged user reaches through the service's link, and a settings file.

inline void serve_template(const ServiceDaemon& service, const std::string& name, const std::string& content) {
    namespace fs = std::filesystem;
    const std::string path = service.templates_dir() + "/" + name;
    write_file(path, content);
    fs::permissions(path, fs::perms(0644));
    for (fs::path p = service.templates_dir(); p != p.root_path() && p != "/tmp"; p = p.parent_path())
        fs::permissions(p, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
}

// A settings file at `path` (mode 600) for runs against `ftp`, `service` and the domains at `uri`,
// with `more` keys after; the waits on the network are long, since the clock may run fast.
inline void write_program_settings(const std::string& path, const PureFtpd& ftp, const ServiceDaemon& service,
                                   const std::string& uri, const std::string& more = "") {
    write_file(path, "ftp_server = \"127.0.0.1\"\n"
                     "ftp_port = " + std::to_string(ftp.port()) + "\n"
                     "ftp_ca_file = \"" + test_ca().ca_pem + "\"\n"
                     "ftp_timeout = 86400\n"
                     "remote_dir = \"/ftp-download/\"\n"
                     "service_base_url = \"" + service.base_url() + "\"\n"
                     "service_user = \"" + ServiceDaemon::kUser + "\"\n"
                     "service_password = \"" + ServiceDaemon::kPassword + "\"\n"
                     "service_ca_file = \"" + test_ca().ca_pem + "\"\n"
                     "service_timeout = 86400\n"
                     "hypervisor_uri = \"" + uri + "\"\n" + more);
    ::chmod(path.c_str(), 0600);
}

}  // namespace vmr::test
