// The settings file: defaults, every kind of mistake, and the warning about a readable password.
#include <sys/stat.h>

#include <cstdint>
#include <tuple>

#include <gtest/gtest.h>

#include "base/toml_fields.hpp"
#include "run/settings.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

const std::string kRequired =
    "ftp_server = \"ftp.test\"\nservice_base_url = \"https://svc.test\"\n"
    "service_user = \"u\"\nservice_password = \"p\"\n";

Result<LoadedSettings> load(const test::TempDir& dir, const std::string& content,
                                                 mode_t mode = 0600) {
    const std::string path = dir / "config.toml";
    test::write_file(path, content);
    ::chmod(path.c_str(), mode);
    return load_settings(path);
}

TEST(Settings, RequiredKeysAloneGiveTheDefaults) {
    test::TempDir dir;
    auto result = load(dir, kRequired);
    ASSERT_TRUE(result.has_value());
    const auto& loaded = (*result);
    const RunSettings& s = loaded.settings;
    EXPECT_EQ(s.ftp_server, "ftp.test");
    EXPECT_EQ(s.ftp_port, 10021);
    EXPECT_EQ(s.ftp_timeout, 600);
    EXPECT_EQ(s.ftp_ca_file, "");
    EXPECT_FALSE(s.ftp_protect_data);
    EXPECT_EQ(s.download_retries, 10);
    EXPECT_EQ(s.remote_dir, "/ftp-download/");
    EXPECT_EQ(s.link_prefix, "ln-vps-tmpl-");
    EXPECT_EQ(s.hypervisor_uri, "qemu:///system");
    EXPECT_EQ(s.service_ca_file, "");
    EXPECT_EQ(s.service_timeout, 120);
    EXPECT_EQ(s.download_rate_limit, 0u);
    EXPECT_TRUE(s.sparse_download);
    EXPECT_EQ(loaded.warning, "");
}

TEST(Settings, TheShippedExampleIsComplete) {
    auto result = load_settings(std::string(VMR_SOURCE_DIR) + "/config.example.toml");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ((*result).settings.ftp_port, 10021);
}

TEST(Settings, EveryMistakeNamesTheFileAndTheKey) {
    struct Case {
        std::string content;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {"ftp_server = \"x\"\n", "missing key 'service_base_url'"},
        {kRequired + "ftp_port = \"21\"\n", "key 'ftp_port' must be a whole number"},
        {kRequired + "ftp_port = 70000\n", "key 'ftp_port' must be a whole number"},
        {kRequired + "ftp_timeout = 1.5\n", "key 'ftp_timeout' must be a whole number"},
        {kRequired + "ftp_ca_file = 3\n", "key 'ftp_ca_file' must be a text"},
        {kRequired + "ftp_protect_data = \"yes\"\n", "key 'ftp_protect_data' must be true or false"},
        {kRequired + "ftp_protect_data = 1\n", "key 'ftp_protect_data' must be true or false"},
        {kRequired + "download_retries = -1\n", "key 'download_retries' must be a whole number from 0 to 1000"},
        {kRequired + "download_retries = 1001\n", "key 'download_retries' must be a whole number from 0 to 1000"},
        {kRequired + "ftp_sever = \"typo\"\n", "unknown key 'ftp_sever'"},
        {kRequired + "[section]\nkey = 1\n", "unknown key 'section'"},
        {"ftp_server = \n", "line 1"},
        {"ftp_server = \"f\"\nservice_base_url = \"https://svc.test\"\nservice_user = \"\"\nservice_password = \"p\"\n",
         "key 'service_user' must be a non-empty text"},
        {"ftp_server = \"ftp.test\"\nservice_base_url = \"https://svc.test\"\nservice_user = \"u\"\n"
         "service_password = \"p\\u0000q\"\n",
         "key 'service_password' must be a text"},
        {kRequired + "remote_dir = \"/a\\u0000/\"\n", "key 'remote_dir' must be a text"},
        // Texts that reach the terminal or a command line hold no control character.
        {kRequired + "link_prefix = \"ln-\\r\\n\\u001b[32m\"\n", "key 'link_prefix' must be a text in double quotes without control"},
        {kRequired + "remote_dir = \"/a\\t/\"\n", "key 'remote_dir' must be a text in double quotes without control"},
        {kRequired + "room_margin = \"1 GiB\"\n", "key 'room_margin' must be a text such as \"1G\""},
        {kRequired + "room_margin = -1\n", "key 'room_margin' must be a text such as \"1G\""},
        // A key of the reader's own making is shown, not obeyed.
        {kRequired + "\"k\\u001b[2J\" = 1\n", "unknown key 'k\\x1b[2J'"},
        {kRequired + "ftp_ca_file = \"/nonexistent/ca.pem\"\n", "key 'ftp_ca_file': /nonexistent/ca.pem cannot be read"},
        {kRequired + "service_ca_file = \"/dev/null\"\n", "key 'service_ca_file': /dev/null is not a regular file"},
        {kRequired + "sparse_download = \"no\"\n", "key 'sparse_download' must be true or false"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto result = load(dir, c.content);
        ASSERT_TRUE(!result.has_value()) << c.content;
        const std::string& message = result.error().message;
        EXPECT_NE(message.find(dir / "config.toml"), std::string::npos) << message;
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    }
}

TEST(Settings, TheRoomMarginDefaultsToTheLargerOfOneGibAndTwoPercent) {
    test::TempDir dir;
    const auto absent = load(dir, kRequired);
    ASSERT_TRUE(absent) << absent.error().message;
    EXPECT_EQ(absent->settings.room_margin.bytes, std::uint64_t{1} << 30);
    EXPECT_EQ(absent->settings.room_margin.percent, 2u);
    for (const auto& [text, bytes, percent] : {std::tuple<std::string, std::uint64_t, unsigned>{"\"5%\"", 0, 5},
                                               {"\"256M\"", 256u << 20, 0}, {"0", 0, 0}}) {
        const auto set = load(dir, kRequired + "room_margin = " + text + "\n");
        ASSERT_TRUE(set) << set.error().message;
        EXPECT_EQ(set->settings.room_margin.bytes, bytes) << text;
        EXPECT_EQ(set->settings.room_margin.percent, percent) << text;
    }
}

TEST(Settings, DownloadRetriesFromNoneToAThousand) {
    for (const int value : {0, 3, 1000}) {
        test::TempDir dir;
        auto result = load(dir, kRequired + "download_retries = " + std::to_string(value) + "\n");
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->settings.download_retries, value);
    }
}

TEST(Settings, ProtectDataIsTakenAsWritten) {
    for (const bool value : {true, false}) {
        test::TempDir dir;
        auto result = load(dir, kRequired + "ftp_protect_data = " + (value ? "true" : "false") + "\n" +
                                    "sparse_download = " + (value ? "true" : "false") + "\n");
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->settings.ftp_protect_data, value);
        EXPECT_EQ(result->settings.sparse_download, value);
    }
}

// As curl reads --limit-rate: bytes a second, K, M and G counting 1024; a number or a text.
TEST(Settings, RateLimitIsBytesASecondWithTheSuffixesOfTransferTools) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"0", 0},           {"1000", 1000},       {"\"1000\"", 1000},   {"\"200K\"", 200 * 1024},
        {"\"3m\"", 3 << 20}, {"\"1G\"", 1u << 30}, {"-1", std::nullopt}, {"1.5", std::nullopt},
        {"\"1.5M\"", std::nullopt}, {"\"20 M\"", std::nullopt}, {"\"20MB\"", std::nullopt},
        {"\"20T\"", std::nullopt}, {"\"M\"", std::nullopt}, {"\"+5\"", std::nullopt},
        {"\"99999999999G\"", std::nullopt},
    };
    for (const auto& [value, rate] : cases) {
        SCOPED_TRACE(value);
        test::TempDir dir;
        auto result = load(dir, kRequired + "download_rate_limit = " + value + "\n");
        if (!rate) {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().message.find("key 'download_rate_limit' must be a whole number of bytes a second"),
                      std::string::npos)
                << result.error().message;
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->settings.download_rate_limit, *rate);
    }
}

TEST(Settings, ServiceAddressMustBeAPlainHttpsAddress) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://svc.test", true},
        {"HTTPS://svc.test:8443/base", true},
        {"https://svc.test/a@b", true},
        {"http://svc.test", false},
        {"svc.test", false},
        {"https://", false},
        {"https://user:pw@svc.test", false},
        {"https://user@svc.test/x", false},
        {"https://svc.test/\\u001b[2J", false},
        {"https://svc.test/\\u007f", false},
        {"https://svc.test\\r\\nX-Injected: 1", false},
        // What the requests would fail on, found at load.
        {"https://svc.test:65535/", true},
        {"https://svc.test:65536/", false},
        {"https://svc.test:0/", false},
        {"https://svc.test:http/", false},
        {"https://sv c.test/", false},
        {"https://[::1/", false},
    };
    for (const auto& [url, good] : cases) {
        test::TempDir dir;
        auto result = load(dir, "ftp_server = \"f\"\nservice_base_url = \"" + url +
                                    "\"\nservice_user = \"u\"\nservice_password = \"p\"\n");
        EXPECT_EQ(result.has_value(), good) << url;
        if (!good && !result) {
            EXPECT_NE(result.error().message.find("key 'service_base_url'"),
                      std::string::npos)
                << result.error().message;
        }
    }
}

// Only a regular file of sane size is read: a device would be read without end, a FIFO would hang.
TEST(Settings, OnlyARegularFileOfSaneSizeIsRead) {
    test::TempDir dir;
    const std::string fifo = dir / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir / "big.toml";
    test::write_file(big, kRequired + "# " + std::string(kMaxSettingsFileBytes, 'x') + "\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/zero", "is not a regular file"},
        {fifo, "is not a regular file"},
        {dir.path().string(), "is not a regular file"},
        {big, "is larger than 1048576 bytes"},
    };
    for (const auto& [path, message_part] : cases) {
        auto result = load_settings(path);
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_NE(result.error().message.find("settings file " + path + ": " + message_part), std::string::npos)
            << result.error().message;
    }
}

TEST(Settings, MissingFileIsAnError) {
    auto result = load_settings("/nonexistent/vm-reimage.toml");
    ASSERT_TRUE(!result.has_value());
    EXPECT_NE(result.error().message.find("/nonexistent/vm-reimage.toml"), std::string::npos);
}

TEST(Settings, FileReadableByOthersWarnsButLoads) {
    for (mode_t mode : {0640, 0604, 0644}) {
        test::TempDir dir;
        auto result = load(dir, kRequired, mode);
        ASSERT_TRUE(result.has_value());
        const std::string& warning = (*result).warning;
        EXPECT_NE(warning.find("chmod 600 " + (dir / "config.toml")), std::string::npos) << mode;
        EXPECT_EQ(warning.find("\"p\""), std::string::npos);
    }
}

}  // namespace
}  // namespace vmr
