#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/libvirt_test_node.hpp"
#include "peers/libvirtd_suite.hpp"
#include "peers/pure_ftpd.hpp"
#include "peers/service_daemon.hpp"
#include "run/clone_run.hpp"
#include "run/real_operations.hpp"
#include "run/restore_run.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"
#include "transfer/partial_mark.hpp"
#include "transfer/service_client.hpp"

namespace vmr::test {

// Whole runs of the tool in the test's own process, through the operations the tool really uses,
// against the real FTP server (pure-ftpd) and the real service, with the domain in libvirt's test
// driver or the host's libvirt daemon; a fake clock takes the place of the run's waits.

inline constexpr const char* kTemplate = "debian12.qcow2";
inline const std::string kLink = std::string("ln-vps-tmpl-") + kTemplate;
inline constexpr const char* kEndPrompt = "Upload complete. Press Enter to exit...";

inline std::string md5_of_file(const std::string& path) { return test::run_checked({"md5sum", path}).substr(0, 32); }

inline bool any_line_has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

struct Outcome {
    int status = -1;
    std::vector<std::string> lines;
    std::string out;
};

// The FTP server, the service linking into the FTP account, a domain with its image, and the
// run's settings pointing at all three.
class Bench {
public:
    // `disk_dir` empty: the image lies in the bench's own directory.
    explicit Bench(std::string disk_dir = "", int runstate = 5, std::string vm = "vps_1",
                   test::PureFtpd::Options ftp = {})
        : vm_(std::move(vm)),
          ftpd_(std::move(ftp)),
          disk_((disk_dir.empty() ? dir_.path().string() : disk_dir) + "/" + vm_ + ".qcow2"),
          template_(random_bytes(3 * 1024 * 1024 + 4321, 1)),
          original_(random_bytes(64 * 1024, 2)),
          no_proxy_("no_proxy", "*") {
        // The FTP user (uid 65534) follows the link into the templates directory.
        std::filesystem::permissions(std::filesystem::path(service_.templates_dir()).parent_path(), std::filesystem::perms(0755));
        service_.start();
        put_template(template_);
        test::write_file(disk_, original_);
        runstate_ = runstate;
        // Random bytes are a raw image: no format's header is in them.
        declare_format("raw");
        settings.ftp_server = ftpd_.host();
        settings.ftp_port = ftpd_.port();
        settings.ftp_timeout = 10;
        settings.ftp_ca_file = test::test_ca().ca_pem;
        settings.remote_dir = "/";
        settings.service_base_url = service_.base_url();
        settings.service_user = test::ServiceDaemon::kUser;
        settings.service_password = test::ServiceDaemon::kPassword;
        settings.service_ca_file = test::test_ca().ca_pem;
        settings.service_timeout = 10;
        settings.lock_dir = dir_ / "locks";
        // Whether a run may fill the disk is the tests of the margin's to say, not the free space of the
        // machine the tests run on.
        settings.room_margin = RoomMargin{0, 0};
    }

    // The domain to act on (a libvirt URI); virsh, which the liveness check runs, is pointed there too.
    void use_domain(const std::string& uri) {
        settings.hypervisor_uri = uri;
        libvirt_uri_ = std::make_unique<test::ScopedEnv>("LIBVIRT_DEFAULT_URI", uri);
    }

    // The test driver's domain, its vda read as `format` (its driver's type; "" names none).
    void declare_format(const std::string& format) {
        const std::string driver = format.empty() ? "" : "<driver name='qemu' type='" + format + "'/>";
        use_domain(test::write_test_node(dir_ / "node.xml", {{vm_, runstate_, "<disk type='file' device='disk'>" + driver +
                                                                                  "<source file='" + disk_ +
                                                                                  "'/><target dev='vda'/></disk>"}}));
    }

    // A new version of the template on the file server, its digest computed before it returns.
    void put_template(const std::string& content) {
        template_ = content;
        const std::string path = service_.templates_dir() + "/" + kTemplate;
        test::write_file(path, content);
        std::filesystem::permissions(path, std::filesystem::perms(0644));
        prime_digest();
    }

    // `enter`: the operator presses Enter at the closing prompt; otherwise the input ends there.
    Outcome run(const std::string& vm_answer = "", bool enter = true) {
        test::ConsoleCapture capture((vm_answer.empty() ? vm_ : vm_answer) + "\n" + kTemplate + "\nalice\nsecret\n" +
                                     (enter ? "\n" : ""));
        capture.out.on_line = on_line;
        RealOperations ops(settings, capture.console, clock);
        Outcome outcome;
        outcome.status = run_clone(settings, capture.console, ops, clock);
        outcome.lines = capture.lines();
        outcome.out = capture.stdout_text();
        for (const char* secret : {"secret", test::ServiceDaemon::kPassword}) {
            EXPECT_EQ(outcome.out.find(secret), std::string::npos);
            EXPECT_EQ(capture.stderr_text().find(secret), std::string::npos);
        }
        return outcome;
    }

    Outcome restore() {
        test::ConsoleCapture capture;
        RealOperations ops(settings, capture.console, clock);
        Outcome outcome;
        outcome.status = run_restore(vm_, capture.console, ops);
        outcome.lines = capture.lines();
        outcome.out = capture.stdout_text();
        return outcome;
    }

    // As a run that stopped at step 5 leaves things: the image set aside, and at the disk path a
    // marked download of `bytes` that was started for `md5`.
    void leave_partial_download(const std::string& bytes, const std::string& md5) {
        std::filesystem::rename(disk_, old_path());
        ASSERT_TRUE(PartialMark(disk_).write(kLink, md5));
        test::write_file(disk_, bytes);
    }

    // Nothing of the domain's storage changed: the image where it was, nothing beside it.
    void expect_untouched() const {
        EXPECT_TRUE(test::read_file(disk_) == original_) << "the image changed";
        EXPECT_FALSE(std::filesystem::exists(old_path()));
        EXPECT_FALSE(std::filesystem::exists(PartialMark(disk_).path()));
    }

    // The run went to its end on the template now on the server, with the old image kept aside.
    void expect_reimaged(const Outcome& outcome) const {
        EXPECT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_EQ(outcome.lines.back(), kEndPrompt);
        EXPECT_EQ(md5_of_file(disk_), template_md5());
        EXPECT_TRUE(test::read_file(old_path()) == original_);
        EXPECT_FALSE(std::filesystem::exists(PartialMark(disk_).path()));
    }

    std::string template_md5() const {
        return md5_of_file(service_.templates_dir() + "/" + kTemplate);
    }
    const std::string& vm() const { return vm_; }
    const std::string& disk() const { return disk_; }
    std::string old_path() const { return disk_ + ".old"; }
    const std::string& template_data() const { return template_; }
    const std::string& original() const { return original_; }
    std::string ftp_home() const { return ftpd_.home(); }
    const test::PureFtpd& ftpd() const { return ftpd_; }

    RunSettings settings;
    test::CueClock clock;
    // Called with each line of a run as it is written.
    std::function<void(const std::string&)> on_line;

private:
    // Has the service compute the template's digest and waits for its log to say it is done, so
    // that the run's first poll finds it and no real time passes in the run's polling pauses.
    void prime_digest() {
        const std::string done = "md5 " + template_md5();
        test::ConsoleCapture quiet;
        test::FakeClock no_wait;
        ServiceClient(settings_for_priming(), quiet.console, no_wait).caculate_template_md5(kTemplate);
        ASSERT_TRUE(service_.wait_for_log(done)) << "no digest: " << service_.log();
    }
    ServiceClientSettings settings_for_priming() const {
        ServiceClientSettings s;
        s.service_base_url = service_.base_url();
        s.service_user = test::ServiceDaemon::kUser;
        s.service_password = test::ServiceDaemon::kPassword;
        s.service_ca_file = test::test_ca().ca_pem;
        return s;
    }

    test::TempDir dir_;
    int runstate_ = 5;
    std::string vm_;
    test::PureFtpd ftpd_;
    std::string disk_;
    test::ServiceDaemon service_{ftpd_.home()};
    std::string template_;
    std::string original_;
    test::ScopedEnv no_proxy_;  // loopback requests never go through a proxy of the environment
    std::unique_ptr<test::ScopedEnv> libvirt_uri_;
};

// A guest of the host's libvirt daemon, and a bench whose domain it is.
class GuestOnLibvirtd : public LibvirtdSuite {
protected:
    // A guest of the host's daemon, running, and a bench whose domain it is.
    void start_guest() {
        guest_.emplace(dir_.path().string());
        guest_->start();
        image_md5_ = md5_of_file(guest_->image());
        bench_ = std::make_unique<Bench>("", 5, guest_->name());
        bench_->use_domain(test::SystemLibvirtd::kUri);
        // The guest reads its disk as qcow2.
        bench_->put_template(qcow2_image(dir_ / "template.qcow2", {}, bench_->template_data().size()));
    }

    test::TempDir dir_;
    std::optional<test::QemuGuest> guest_;
    std::string image_md5_;
    std::unique_ptr<Bench> bench_;
};

}  // namespace vmr::test
