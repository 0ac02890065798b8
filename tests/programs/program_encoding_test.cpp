// The installed program on a terminal whose locale is GB18030: what it writes is GB18030, and what
// the operator types in GB18030 reaches the FTP server and the service as the same text in UTF-8.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "peers/pure_ftpd.hpp"
#include "peers/service_daemon.hpp"
#include "support/built_locale.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;

// The first prompt as a GB18030 terminal must get it, byte for byte.
const std::string kFirstPromptGb18030 =
    "\xc7\xeb\xca\xe4\xc8\xeb\xd0\xe9\xc4\xe2\xbb\xfa\xb5\xc4\xc3\xfb\xd7\xd6: [\xc0\xfd\xc8\xe7 vps_123]:";
const std::string kTemplate = "模板.qcow2";
const std::string kTemplateMd5 = "c3f3b4e5c8a171b799f47fc48647982f";  // of "the template\n"
// The FTP password as the operator knows it, and as the FTP connection carries it (ISO 8859-1).
const std::string kFtpPassword = "Pässwörd Secret";
const std::string kFtpPasswordOnTheWire = "P\xe4ssw\xf6rd Secret";

using test::gb18030;

class ProgramEncoding : public ::testing::Test {
protected:
    // Building the locale takes seconds: once for the suite.
    static void SetUpTestSuite() { locale = std::make_unique<test::BuiltLocale>("zh_CN", "GB18030"); }
    static void TearDownTestSuite() { locale.reset(); }
    void SetUp() override { ASSERT_TRUE(locale->built()) << "localedef could not build zh_CN.GB18030"; }

    // The tool in the GB18030 locale with these settings, its clock 50 times faster for the
    // service's polling waits.
    test::Finished run_tool(const std::string& settings, const std::string& typed) {
        const std::string config = dir / "config.toml";
        test::write_file(config, settings);
        ::chmod(config.c_str(), 0600);
        return test::run_command({"faketime", "-f", "+0 x50", VMR_BINARY_DIR "/vm-reimage"}, typed,
                                 {{"VM_REIMAGE_CONFIG", config}, {"LC_ALL", locale->name()}, {"no_proxy", "*"}});
    }

    static std::unique_ptr<test::BuiltLocale> locale;
    test::TempDir dir;
};

std::unique_ptr<test::BuiltLocale> ProgramEncoding::locale;

TEST_F(ProgramEncoding, PromptsLinesAndAnswersAreInTheLocalesEncoding) {
    test::PureFtpd::Options ftp_options;
    ftp_options.password = kFtpPasswordOnTheWire;
    test::PureFtpd ftp(ftp_options);
    test::ServiceDaemon service(ftp.home());
    const std::string templ = service.templates_dir() + "/" + kTemplate;
    test::write_file(templ, "the template\n");
    fs::permissions(templ, fs::perms(0644));
    for (fs::path p = service.templates_dir(); p != p.root_path() && p != "/tmp"; p = p.parent_path())
        fs::permissions(p, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    service.start();

    const test::Finished run = run_tool(
        "ftp_server = \"127.0.0.1\"\nftp_port = " + std::to_string(ftp.port()) + "\n"
        "ftp_ca_file = \"" + test::test_ca().ca_pem + "\"\n"
        "service_base_url = \"" + service.base_url() + "\"\n"
        "service_user = \"" + test::ServiceDaemon::kUser + "\"\n"
        "service_password = \"" + test::ServiceDaemon::kPassword + "\"\n"
        "service_ca_file = \"" + test::test_ca().ca_pem + "\"\n"
        "hypervisor_uri = \"test://" + (dir / "none.xml") + "\"\n",
        test::unique_domain_name() + "\n" + gb18030(kTemplate) + "\nalice\n" + gb18030(kFtpPassword) + "\n");
    service.stop();

    EXPECT_TRUE(run.out.starts_with(kFirstPromptGb18030)) << run.out;
    EXPECT_NE(run.out.find(gb18030("请输入 FTP 密码: [例如 xxx]: ")), std::string::npos) << run.out;
    // The password, typed in GB18030, logged in as its UTF-8 self, and shows nowhere.
    EXPECT_NE(run.out.find("Successfully connected and logged into the FTP server."), std::string::npos) << run.out;
    for (const std::string& password : {kFtpPassword, gb18030(kFtpPassword), kFtpPasswordOnTheWire}) {
        EXPECT_EQ(run.out.find(password), std::string::npos);
        EXPECT_EQ(run.err.find(password), std::string::npos);
    }
    // The service found the template by its UTF-8 name and linked it under that name.
    EXPECT_NE(run.out.find(gb18030("\x1b[32m模板 " + kTemplate + " 的 MD5 值为：" + kTemplateMd5 + "\x1b[0m\n")),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(gb18030("软链接创建成功，软链接文件名为：ln-vps-tmpl-" + kTemplate)), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(ftp.home() + "/ln-vps-tmpl-" + kTemplate));
    // Not a byte of it reached the terminal as UTF-8.
    EXPECT_EQ(run.out.find("模板"), std::string::npos);
    // The name cannot travel over FTP as ISO 8859-1: the run stops before the domain is touched.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
}

TEST_F(ProgramEncoding, AnswerThatIsNoTextInTheLocalesEncodingStopsTheRun) {
    const test::RefusingPort nobody;
    const test::Finished run =
        run_tool("ftp_server = \"127.0.0.1\"\nftp_port = " + std::to_string(nobody.port()) + "\n"
                 "service_base_url = \"https://127.0.0.1:1\"\nservice_user = \"u\"\nservice_password = \"p\"\n",
                 test::unique_domain_name() + "\n\xff.qcow2\nalice\npw\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with(gb18030("\x1b[31m输入不是终端字符编码的有效文字，退出程序。\x1b[0m\n"))) << run.out;
    EXPECT_EQ(run.out.find("Failed to connect or login"), std::string::npos) << "no login was tried";
}

}  // namespace
}  // namespace vmr
