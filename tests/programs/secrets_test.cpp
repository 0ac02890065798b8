// The real programs, vm-reimage against a real pure-ftpd and vm-reimage-service, with passwords
// known to the test: none of them may show on either program's standard output or error, in the
// service's log, in the argument list or environment of any program the tool starts, or in the
// environment the tool was given (so that a child could only have it from the tool).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/libvirt_test_node.hpp"
#include "peers/pure_ftpd.hpp"
#include "peers/service_daemon.hpp"
#include "support/child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kFtpUser = "alice";
constexpr const char* kFtpPassword = "Ftp-S3cret 7f3a";
constexpr const char* kWrongFtpPassword = "Wrong-Ftp-S3cret 41c9";
constexpr const char* kWrongServicePassword = "Wrong-Service-S3cret 9d2e";
const std::string kVm = test::unique_domain_name("vps_secret");
constexpr const char* kTemplate = "tmpl.qcow2";

// Where a run of the tool could have let a secret out, each place by name.
using Places = std::map<std::string, std::string>;

void expect_nowhere(const Places& places, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        for (const auto& [place, text] : places) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "\"" << secret << "\" shows in " << place;
        }
    }
}

struct Case {
    const char* name;
    std::string ftp_password;      // the operator's answer
    std::string service_password;  // in the tool's settings
    int status;
};

TEST(WholeProgramSecrets, NoPasswordLeavesThePrograms) {
    const std::string service_password = test::ServiceDaemon::kPassword;
    const std::vector<Case> cases = {
        {"a full run", kFtpPassword, service_password, 0},
        {"a refused FTP login", kWrongFtpPassword, service_password, 1},
        {"a refused service login", kFtpPassword, kWrongServicePassword, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::permissions(dir.path(), fs::perms(0755));

        test::PureFtpd::Options ftp_options;
        ftp_options.user = kFtpUser;
        ftp_options.password = kFtpPassword;
        test::PureFtpd ftp(ftp_options);
        // The service makes its links in the FTP user's home, pointing at its templates, which the
        // FTP server's unprivileged user must be able to read.
        test::ServiceDaemon service(ftp.home());
        const std::string templ = service.templates_dir() + "/" + kTemplate;
        std::mt19937 random(7);
        std::string content(1536 * 1024, '\0');
        for (auto& ch : content) ch = static_cast<char>(random());
        test::write_file(templ, content);
        fs::permissions(templ, fs::perms(0644));
        for (fs::path p = service.templates_dir(); p != p.root_path() && p != "/tmp"; p = p.parent_path())
            fs::permissions(p, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
        service.start();

        const std::string disk = dir / "disk.img";
        test::write_file(disk, "the image in use");
        const std::string uri = test::write_test_node(
            dir / "node.xml",
            // Random bytes are a raw image.
            {{kVm, 5,
              "<disk type='file' device='disk'><driver name='qemu' type='raw'/><source file='" + disk +
                  "'/><target dev='vda'/></disk>"}});

        // Stand-ins for the programs the tool starts: each records its arguments and environment,
        // then runs the real program.
        const std::string wrappers = dir / "bin";
        const std::string record = dir / "children.txt";
        fs::create_directory(wrappers);
        for (const auto& [name, real] : {std::pair{"virsh", "/usr/bin/virsh"}, std::pair{"arp", "/usr/sbin/arp"}}) {
            test::write_script(wrappers + "/" + name,
                               "{ printf 'argv:'; printf ' [%s]' \"$0\" \"$@\"; printf '\\nenv:\\n'; env; } >> '" +
                                   record + "'\nexec " + real + " \"$@\"");
        }

        const std::string config = dir / "config.toml";
        test::write_file(config, "ftp_server = \"127.0.0.1\"\n"
                                 "ftp_port = " + std::to_string(ftp.port()) + "\n"
                                 "ftp_ca_file = \"" + test::test_ca().ca_pem + "\"\n"
                                 "ftp_timeout = 86400\n"
                                 "remote_dir = \"/ftp-download/\"\n"
                                 "service_base_url = \"" + service.base_url() + "\"\n"
                                 "service_user = \"" + test::ServiceDaemon::kUser + "\"\n"
                                 "service_password = \"" + c.service_password + "\"\n"
                                 "service_ca_file = \"" + test::test_ca().ca_pem + "\"\n"
                                 "service_timeout = 86400\n"
                                 "hypervisor_uri = \"" + uri + "\"\n");
        ::chmod(config.c_str(), 0600);

        const std::map<std::string, std::string> env = {
            {"VM_REIMAGE_CONFIG", config},
            {"PATH", wrappers + ":" + std::getenv("PATH")},
            {"LIBVIRT_DEFAULT_URI", uri},
            {"no_proxy", "*"},
        };
        // Its clock runs 50 times faster: the run's fixed waits take a second, not minutes.
        const test::Finished run = test::run_command(
            {"faketime", "-f", "+0 x50", VMR_BINARY_DIR "/vm-reimage"},
            std::string(kVm) + "\n" + kTemplate + "\n" + kFtpUser + "\n" + c.ftp_password + "\n\n", env);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        service.stop();

        const std::string children = fs::exists(record) ? test::read_file(record) : "";
        if (c.status == 0) {
            // The run went through the liveness check, so both programs were started.
            EXPECT_THAT(children, HasSubstr("argv: [" + wrappers + "/virsh] [-c] [" + uri + "] [domiflist] [--domain] [" + kVm + "]"));
            EXPECT_THAT(children, HasSubstr("argv: [" + wrappers + "/arp] [-n]"));
            EXPECT_TRUE(test::read_file(disk) == content);
        }
        std::string given_env;
        for (const auto& [name, value] : env) given_env += name + "=" + value + "\n";
        expect_nowhere({{"the tool's standard output", run.out},
                        {"the tool's standard error", run.err},
                        {"the service's standard output", service.output()},
                        {"the service's log", service.log()},
                        {"the children's arguments and environment", children},
                        {"the environment given to the tool", given_env}},
                       {kFtpPassword, kWrongFtpPassword, service_password, kWrongServicePassword,
                        test::base64(std::string(test::ServiceDaemon::kUser) + ":" + service_password),
                        test::base64(std::string(test::ServiceDaemon::kUser) + ":" + kWrongServicePassword)});
        // The service saw the refused requests, and logged them without the password they carried.
        if (c.service_password == kWrongServicePassword) {
            EXPECT_THAT(service.log(), HasSubstr("/check_md5 401"));
        }
    }
}

}  // namespace
}  // namespace vmr
