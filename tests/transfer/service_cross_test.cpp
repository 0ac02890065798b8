// The tool's own pieces against the real service and the real FTP server: the service client's
// submit, poll and link cycle, and the link seen through pure-ftpd and fetched by the tool's download.
#include <filesystem>

#include <gtest/gtest.h>

#include "peers/pure_ftpd.hpp"
#include "peers/service_daemon.hpp"
#include "run/settings.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "transfer/download.hpp"
#include "transfer/ftps_session.hpp"
#include "transfer/service_client.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using test::PureFtpd;
using test::ServiceDaemon;

class ServiceCrossTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The FTP server's user (uid 65534) follows the link into the templates directory.
        fs::permissions(fs::path(service.templates_dir()).parent_path(), fs::perms(0755));
        service.start();
        settings.ftp_server = "127.0.0.1";
        settings.ftp_port = ftpd.port();
        settings.ftp_timeout = 30;
        settings.ftp_ca_file = test::test_ca().ca_pem;
        settings.remote_dir = "/";
        settings.service_base_url = service.base_url();
        settings.service_user = ServiceDaemon::kUser;
        settings.service_password = ServiceDaemon::kPassword;
        settings.service_ca_file = test::test_ca().ca_pem;
        settings.service_timeout = 20;
    }

    std::string add_template(const std::string& name, size_t size) {
        std::string content;
        for (size_t i = 0; content.size() < size; ++i) content += "sector " + std::to_string(i * 2654435761u) + "\n";
        content.resize(size);
        const std::string path = service.templates_dir() + "/" + name;
        test::write_file(path, content);
        fs::permissions(path, fs::perms(0644));
        return path;
    }

    PureFtpd ftpd;
    ServiceDaemon service{ftpd.home()};
    RunSettings settings;
    test::ConsoleCapture capture;
    test::ServiceLogClock clock{service};
};

TEST_F(ServiceCrossTest, TheToolsClientGetsTheDigestAndTheToolDownloadsTheLink) {
    const std::string name = "vps_base.qcow2";
    const std::string path = add_template(name, (24u << 20) + 17);
    const std::string expected = test::run_checked({"md5sum", path}).substr(0, 32);

    ServiceClient client(settings, capture.console, clock);
    clock.await("digest done: " + fs::canonical(path).string());
    const auto submitted = client.caculate_template_md5(name);
    ASSERT_TRUE(submitted.has_value()) << capture.stdout_text();
    EXPECT_EQ(*submitted, (Json{{"status", "queued"}}));

    const auto digest = client.get_template_md5(name);
    ASSERT_TRUE(digest.has_value()) << capture.stdout_text();
    const auto size = fs::file_size(path);
    EXPECT_EQ(*digest, (Json{{"md5", expected}, {"size", size}}));
    const auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "成功获取 MD5 值: {'md5': '" + expected + "', 'size': " + std::to_string(size) + "}");
    // Every pause before the digest was ready is the run's own 30 seconds.
    for (int seconds : clock.sleeps) EXPECT_EQ(seconds, 30);

    const auto linked = client.create_symlink(name);
    ASSERT_TRUE(linked.has_value()) << capture.stdout_text();
    EXPECT_EQ(capture.lines().back(), "软链接创建成功！");
    EXPECT_EQ(fs::read_symlink(ftpd.home() + "/" + settings.link_prefix + name), fs::canonical(path));

    // The FTP account sees the link under its name, with the template's size.
    MyFTP ftp(capture.console, settings);
    auto connected = ftp.ConnectFTP(settings.ftp_server, settings.ftp_port, ftpd.options().user, ftpd.options().password);
    ASSERT_TRUE(connected) << capture.stdout_text();
    const std::string size_reply = connected->SendCompletionCommand("SIZE " + settings.link_prefix + name);
    EXPECT_NE(size_reply.find(std::to_string(fs::file_size(path))), std::string::npos) << size_reply;
    connected->Quit();

    // And the tool's download fetches it whole: the file it writes has the service's digest.
    test::TempDir host;
    const std::string disk = host / "vps_1.qcow2";
    test::FakeClock clock;
    const auto end = download_file_from_ftp(capture.console, settings, clock, settings.remote_dir, ftpd.options().user,
                                            ftpd.options().password, settings.link_prefix + name, disk,
                                            {expected, std::nullopt});
    ASSERT_TRUE(end && end->transfer) << capture.stdout_text();
    EXPECT_EQ(test::run_checked({"md5sum", disk}).substr(0, 32), expected);
}

TEST_F(ServiceCrossTest, TheClientReportsTheServicesRefusals) {
    add_template("t.img", 1000);
    ServiceClient client(settings, capture.console, clock);

    // A name that is no template: each request is answered, reported and yields nothing.
    EXPECT_FALSE(client.caculate_template_md5("../t.img").has_value());
    EXPECT_FALSE(client.get_template_md5("missing.img", 2, 30).has_value());
    EXPECT_FALSE(client.create_symlink("missing.img").has_value());
    const std::string out = capture.stdout_text();
    EXPECT_NE(out.find("请求失败，状态码: 400"), std::string::npos) << out;
    EXPECT_NE(out.find("请求失败，状态码: 404, 尝试 2/2"), std::string::npos) << out;
    EXPECT_NE(out.find("重试次数已用尽，获取 MD5 值失败。"), std::string::npos) << out;
    EXPECT_EQ(clock.sleeps, std::vector<int>{30});

    // Wrong credentials: 401 reported like any other status, and the password is never shown.
    RunSettings wrong = settings;
    wrong.service_password = "not the password";
    test::ConsoleCapture other;
    EXPECT_FALSE(ServiceClient(wrong, other.console, clock).create_symlink("t.img").has_value());
    EXPECT_NE(other.stdout_text().find("请求失败，状态码: 401"), std::string::npos) << other.stdout_text();
    EXPECT_EQ(other.stdout_text().find("not the password"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(ftpd.home()));
}

}  // namespace
}  // namespace vmr
