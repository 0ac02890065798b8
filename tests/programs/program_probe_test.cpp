// The program's login probe against a real FTPS server: the failure ends the run before any
// step, and the password shows nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "peers/pure_ftpd.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"

namespace vmr {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgram = std::string(VMR_BINARY_DIR) + "/vm-reimage";

TEST(ProgramProbe, FailedProbeEndsTheRunWithItsLines) {
    test::PureFtpd server;
    const test::RefusingPort refusing;
    const int closed_port = refusing.port();
    struct Case {
        const char* name;
        int port;
        std::string failure, error_start;
        bool connected;
    };
    const Case cases[] = {
        {"wrong password", server.port(), "Login Faild", "Login Failed - 530 ", true},
        {"nothing listening", closed_port, "Connect Failed", "Coonnect Failed - connect to 127.0.0.1 port ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string config = dir / "config.toml";
        test::write_file(config, "ftp_server = \"" + server.host() + "\"\nftp_port = " + std::to_string(c.port) +
                                     "\nftp_timeout = 10\nftp_ca_file = \"" + test::test_ca().ca_pem +
                                     "\"\nservice_base_url = \"https://127.0.0.1:9\"\nservice_user = \"u\"\n"
                                     "service_password = \"service-secret\"\n");
        ::chmod(config.c_str(), 0600);
        const std::string password = "Wr0ng-pa55word";
        const auto run = test::run_command({kProgram}, test::unique_domain_name() + "\nt.qcow2\nalice\n" + password + "\n\n",
                                           {{"VM_REIMAGE_CONFIG", config}});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.out, EndsWith(std::string("make a object\n") + (c.connected ? "Connect Success\n" : "") +
                                      "Failed to connect or login: " + c.failure + "\nPress Enter to exit."));
        EXPECT_THAT(run.err, ::testing::StartsWith(c.error_start));
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_THAT(run.out + run.err, Not(HasSubstr(password)));
        EXPECT_THAT(run.out + run.err, Not(HasSubstr("service-secret")));
    }
}

}  // namespace
}  // namespace vmr
