// The built vm-reimage driven as a fleet drives it, against a real pure-ftpd, the real
// vm-reimage-service and libvirt's test driver: every answer given as an option, the dry run, and
// the record that a program reads afterwards, which never holds a password.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
using ::testing::Not;

constexpr const char* kFtpUser = "alice";
constexpr const char* kFtpPassword = "Ftp-S3cret 5b81";
constexpr const char* kWrongPassword = "Wrong-Ftp-S3cret 90ce";
constexpr const char* kTemplate = "tmpl.qcow2";
constexpr const char* kOriginal = "the image in use";

std::vector<nlohmann::json> record_lines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// The FTP server, the service linking into its account with one template, and a settings file
// for both; each run gets a domain of its own in a node file of the test driver.
class Fleet {
public:
    Fleet() {
        fs::permissions(dir_.path(), fs::perms(0755));
        test::PureFtpd::Options options;
        options.user = kFtpUser;
        options.password = kFtpPassword;
        ftp_.emplace(options);
        service_.emplace(ftp_->home());
        templ_ = service_->templates_dir() + "/" + kTemplate;
        std::mt19937 random(11);
        content_.resize(1024 * 1024);
        for (auto& ch : content_) ch = static_cast<char>(random());
        test::write_file(templ_, content_);
        fs::permissions(templ_, fs::perms(0644));
        for (fs::path p = service_->templates_dir(); p != p.root_path() && p != "/tmp"; p = p.parent_path())
            fs::permissions(p, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
        service_->start();

        // Stand-ins for the programs the tool starts: each records its arguments and environment.
        fs::create_directory(dir_ / "bin");
        for (const auto& [name, real] : {std::pair{"virsh", "/usr/bin/virsh"}, std::pair{"arp", "/usr/sbin/arp"}})
            test::write_script(dir_ / "bin" + "/" + name, "{ printf 'argv:'; printf ' [%s]' \"$0\" \"$@\"; printf '\\nenv:\\n'; env; } >> '" +
                                                        children() + "'\nexec " + real + " \"$@\"");
        test::write_file(password_file(), std::string(kFtpPassword) + "\n");
        ::chmod(password_file().c_str(), 0600);
    }

    struct Run {
        test::Finished finished;
        std::vector<nlohmann::json> record;
        std::string disk;
    };

    // One run of the tool on a fresh domain (`runstate`) whose image lies at its disk path, with
    // `leftover` an earlier run's set-aside image beside it.
    Run run(const std::string& name, int runstate, bool leftover, std::vector<std::string> flags,
            const std::string& input = "") {
        const std::string vm = test::unique_domain_name(name);
        Run run;
        run.disk = dir_ / (vm + ".img");
        test::write_file(run.disk, kOriginal);
        if (leftover) test::write_file(run.disk + ".old", "an earlier image");
        const std::string uri = test::write_test_node(
            dir_ / (vm + ".xml"),
            {{vm, runstate, "<disk type='file' device='disk'><source file='" + run.disk + "'/><target dev='vda'/></disk>"}});
        const std::string config = dir_ / (vm + ".toml");
        test::write_file(config, "ftp_server = \"127.0.0.1\"\n"
                                 "ftp_port = " + std::to_string(ftp_->port()) + "\n"
                                 "ftp_ca_file = \"" + test::test_ca().ca_pem + "\"\n"
                                 "remote_dir = \"/ftp-download/\"\n"
                                 "service_base_url = \"" + service_->base_url() + "\"\n"
                                 "service_user = \"" + test::ServiceDaemon::kUser + "\"\n"
                                 "service_password = \"" + test::ServiceDaemon::kPassword + "\"\n"
                                 "service_ca_file = \"" + test::test_ca().ca_pem + "\"\n"
                                 "hypervisor_uri = \"" + uri + "\"\n");
        ::chmod(config.c_str(), 0600);
        const std::string record = dir_ / (vm + ".jsonl");
        std::vector<std::string> argv = {"faketime", "-f", "+0 x50", VMR_BINARY_DIR "/vm-reimage", "--domain", vm,
                                         "--template", kTemplate, "--ftp-user", kFtpUser, "--record", record};
        argv.insert(argv.end(), flags.begin(), flags.end());
        env_ = {{"VM_REIMAGE_CONFIG", config},
                {"PATH", (dir_ / "bin") + ":" + std::getenv("PATH")},
                {"LIBVIRT_DEFAULT_URI", uri},
                {"no_proxy", "*"}};
        // Its clock runs 50 times faster: the run's fixed waits take a second, not minutes.
        run.finished = test::run_command(argv, input, env_);
        run.record = record_lines(record);
        expect_no_password(run, record);
        return run;
    }

    std::string password_file() const { return dir_ / "ftp-password"; }
    // The template rewritten behind the service's back, same size and time: the digest it keeps
    // for it is no longer the file's.
    void change_template_unseen() {
        const auto time = fs::last_write_time(templ_);
        std::string changed = content_;
        changed[changed.size() / 2] ^= 1;
        test::write_file(templ_, changed);
        fs::last_write_time(templ_, time);
    }
    std::string children() const { return dir_ / "children.txt"; }

private:
    void expect_no_password(const Run& run, const std::string& record) const {
        std::string given_env;
        for (const auto& [name, value] : env_) given_env += name + "=" + value + "\n";
        const std::map<std::string, std::string> places = {
            {"the record", fs::exists(record) ? test::read_file(record) : ""},
            {"the tool's output", run.finished.out + run.finished.err},
            {"the children's arguments and environment", fs::exists(children()) ? test::read_file(children()) : ""},
            {"the environment given to the tool", given_env}};
        for (const auto& [place, text] : places)
            for (const std::string secret : {kFtpPassword, kWrongPassword, test::ServiceDaemon::kPassword})
                EXPECT_THAT(text, Not(HasSubstr(secret))) << place;
    }

    test::TempDir dir_;
    std::optional<test::PureFtpd> ftp_;
    std::optional<test::ServiceDaemon> service_;
    std::string templ_;
    std::string content_;
    std::map<std::string, std::string> env_;
};

const nlohmann::json& last(const Fleet::Run& run) { return run.record.back(); }

TEST(WholeProgramRecord, AnUnattendedRunAndItsDryRunAccountForThemselves) {
    Fleet fleet;

    // Every answer an option, the password from a file: nothing is asked and nothing awaited.
    const auto reimaged = fleet.run("vps_flags", 5, false, {"--ftp-password-file", fleet.password_file()});
    EXPECT_EQ(reimaged.finished.status, 0) << reimaged.finished.out << reimaged.finished.err;
    EXPECT_THAT(reimaged.finished.out, Not(HasSubstr("请输入")));
    EXPECT_THAT(reimaged.finished.out, Not(HasSubstr("Press Enter")));
    ASSERT_GE(reimaged.record.size(), 12u);
    EXPECT_EQ(reimaged.record.front()["event"], "start");
    EXPECT_EQ(reimaged.record.front()["mode"], "ten_steps");
    EXPECT_EQ(last(reimaged)["result"], "reimaged");
    EXPECT_EQ(last(reimaged)["exit_status"], 0);
    EXPECT_TRUE(last(reimaged)["downtime_seconds"].is_number()) << last(reimaged);
    EXPECT_EQ(last(reimaged)["md5"], test::run_checked({"md5sum", reimaged.disk}).substr(0, 32));
    EXPECT_THAT(test::read_file(fleet.children()), HasSubstr("[domiflist]")) << "the looks ran";

    // The dry run on a good, running domain: the password from standard input, nothing touched.
    const auto checked = fleet.run("vps_check", 1, false, {"--check"}, std::string(kFtpPassword) + "\n");
    EXPECT_EQ(checked.finished.status, 0) << checked.finished.out << checked.finished.err;
    EXPECT_THAT(checked.finished.out, HasSubstr("检查完成：可以用模板 tmpl.qcow2 重装虚拟机 "));
    EXPECT_THAT(checked.finished.out, Not(HasSubstr("2. 关闭虚拟机"))) << "no shutdown was asked for";
    EXPECT_EQ(test::read_file(checked.disk), kOriginal);
    EXPECT_FALSE(fs::exists(checked.disk + ".old"));
    EXPECT_FALSE(fs::exists(checked.disk + ".partial"));
    EXPECT_EQ(checked.record.front()["mode"], "check");
    EXPECT_EQ(last(checked)["result"], "checked");
    EXPECT_EQ(last(checked)["downtime_seconds"], nullptr);

    // A leftover set-aside image stops the dry run with the real run's line and status.
    const auto refused_check = fleet.run("vps_old", 1, true, {"--check", "--ftp-password-file", fleet.password_file()});
    const auto refused_run = fleet.run("vps_old", 1, true, {"--ftp-password-file", fleet.password_file()});
    EXPECT_EQ(refused_check.finished.status, 1);
    EXPECT_EQ(refused_run.finished.status, 1);
    const auto last_line = [](const std::string& out) {
        const std::string text = out.substr(0, out.find_last_not_of('\n') + 1);
        return text.substr(text.rfind('\n') + 1);
    };
    const std::string red_line = last_line(refused_check.finished.out);
    EXPECT_THAT(red_line, HasSubstr(".old 已存在"));
    // The domain's name differs between the two runs; the line is the same for each.
    EXPECT_EQ(last_line(refused_run.finished.out).size(), red_line.size());
    EXPECT_EQ(last(refused_check)["result"], "stopped_before_shutdown");
    EXPECT_EQ("\x1b[31m" + last(refused_check)["reason"].get<std::string>() + "\x1b[0m", red_line);
    EXPECT_EQ(test::read_file(refused_check.disk), kOriginal);

    // A refused login, unattended: no prompt to press Enter, and the server's refusal as the reason.
    const auto refused_login = fleet.run("vps_login", 1, false, {}, std::string(kWrongPassword) + "\n");
    EXPECT_EQ(refused_login.finished.status, 1);
    EXPECT_THAT(refused_login.finished.out, ::testing::EndsWith("Failed to connect or login: Login Faild\n"));
    EXPECT_EQ(last(refused_login)["result"], "stopped_before_shutdown");
    EXPECT_THAT(last(refused_login)["reason"].get<std::string>(), ::testing::StartsWith("Login Failed - 530 "));

    // A template that is not what the service says is found only after the shutdown.
    fleet.change_template_unseen();
    const auto failed = fleet.run("vps_down", 5, false, {"--ftp-password-file", fleet.password_file()});
    EXPECT_EQ(failed.finished.status, 1) << failed.finished.out;
    EXPECT_EQ(last(failed)["result"], "failed_with_domain_down");
    EXPECT_EQ(last(failed)["reason"], "模板文件的 MD5 值不一致，下载失败！");
    EXPECT_EQ(last(failed)["downtime_seconds"], nullptr);
}

}  // namespace
}  // namespace vmr
