// Messages of the system in a locale whose codeset is not UTF-8: they are written in that codeset
// (by gettext, for the C library, libvirt and virsh alike) and come into the program as UTF-8.
#include <cerrno>
#include <clocale>
#include <memory>

#include <gtest/gtest.h>

#include "base/error_text.hpp"
#include "base/locale_text.hpp"
#include "host/liveness.hpp"
#include "support/built_locale.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

using test::gb18030;

class Gb18030Locale : public ::testing::Test {
protected:
    // Building the locale takes seconds: once for the suite.
    static void SetUpTestSuite() { locale = std::make_unique<test::BuiltLocale>("zh_CN", "GB18030"); }
    static void TearDownTestSuite() { locale.reset(); }
    void SetUp() override {
        ASSERT_TRUE(locale->built()) << "localedef could not build zh_CN.GB18030";
        ASSERT_NE(std::setlocale(LC_ALL, locale->name().c_str()), nullptr);
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }

    static std::unique_ptr<test::BuiltLocale> locale;
};

std::unique_ptr<test::BuiltLocale> Gb18030Locale::locale;

TEST_F(Gb18030Locale, TheCLibrarysErrorTextsComeInAsUtf8) {
    EXPECT_EQ(non_utf8_locale_codeset(), "GB18030");
    EXPECT_EQ(errno_text("打开 /x", ENOENT), "打开 /x: 没有那个文件或目录");
    EXPECT_EQ(strerror_text(EACCES), "权限不够");
}

TEST_F(Gb18030Locale, TextIsConvertedOnceAndBytesThatAreNoTextStayAsTheyAre) {
    const std::string text = "无法连接到libvirt守护进程";
    EXPECT_EQ(from_locale_encoding(gb18030(text)), text);
    // 0xFF begins no GB18030 character: left for the console to show escaped.
    EXPECT_EQ(from_locale_encoding("ab\xff"), "ab\xff");
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(non_utf8_locale_codeset(), std::nullopt);
    EXPECT_EQ(from_locale_encoding(gb18030(text)), gb18030(text));
}

TEST_F(Gb18030Locale, VirshsStandardErrorComesInAsUtf8) {
    test::TempDir bin;
    const std::string message = "错误：获取域 'vps_1' 失败\n";
    test::write_file(bin / "message", gb18030(message));
    test::write_script(bin / "virsh", "/bin/cat '" + (bin / "message") + "' >&2\nexit 1\n");
    test::ScopedEnv path("PATH", bin.path().string());
    test::ConsoleCapture capture;
    EXPECT_EQ(get_vm_mac_addresses("vps_1", "test:///default", std::chrono::seconds(120), capture.console), std::vector<std::string>{});
    EXPECT_EQ(capture.stdout_text(), "Error executing command: " + message + "\n");
}

}  // namespace
}  // namespace vmr
