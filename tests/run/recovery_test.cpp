// Whole runs of the tool against the real FTP server (pure-ftpd) and the real service, with the
// domain in libvirt's test driver (or, where a running guest matters, the host's libvirt daemon):
// every run that cannot succeed stops before the domain, reruns after a failure can finish, two
// runs never share a domain, and --restore puts a domain back on the image a run set aside.
// The runs happen in this process, through the operations the tool really uses; a fake clock
// takes the place of the run's waits.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run/clone_run.hpp"
#include "run/domain_lock.hpp"
#include "run/real_operations.hpp"
#include "run/restore_run.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "peers/libvirt_test_node.hpp"
#include "peers/libvirtd_suite.hpp"
#include "peers/pure_ftpd.hpp"
#include "support/scoped_env.hpp"
#include "peers/service_daemon.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"
#include "host/image_swap.hpp"
#include "transfer/partial_mark.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using test::green;
using test::red;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using test::random_bytes;
using Lines = std::vector<std::string>;

constexpr const char* kTemplate = "debian12.qcow2";
const std::string kLink = std::string("ln-vps-tmpl-") + kTemplate;
constexpr const char* kEndPrompt = "Upload complete. Press Enter to exit...";

std::string md5_of_file(const std::string& path) { return test::run_checked({"md5sum", path}).substr(0, 32); }

bool any_line_has(const Lines& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

struct Outcome {
    int status = -1;
    Lines lines;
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
        fs::permissions(fs::path(service_.templates_dir()).parent_path(), fs::perms(0755));
        service_.start();
        put_template(template_);
        test::write_file(disk_, original_);
        use_domain(test::write_test_node(
            dir_ / "node.xml",
            {{vm_, runstate, "<disk type='file' device='disk'><source file='" + disk_ + "'/><target dev='vda'/></disk>"}}));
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
    }

    // The domain to act on (a libvirt URI); virsh, which the liveness check runs, is pointed there too.
    void use_domain(const std::string& uri) {
        settings.hypervisor_uri = uri;
        libvirt_uri_ = std::make_unique<test::ScopedEnv>("LIBVIRT_DEFAULT_URI", uri);
    }

    // A new version of the template on the file server, its digest computed before it returns.
    void put_template(const std::string& content) {
        template_ = content;
        const std::string path = service_.templates_dir() + "/" + kTemplate;
        test::write_file(path, content);
        fs::permissions(path, fs::perms(0644));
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
        fs::rename(disk_, old_path());
        ASSERT_TRUE(PartialMark(disk_).write(kLink, md5));
        test::write_file(disk_, bytes);
    }

    // Nothing of the domain's storage changed: the image where it was, nothing beside it.
    void expect_untouched() const {
        EXPECT_TRUE(test::read_file(disk_) == original_) << "the image changed";
        EXPECT_FALSE(fs::exists(old_path()));
        EXPECT_FALSE(fs::exists(PartialMark(disk_).path()));
    }

    // The run went to its end on the template now on the server, with the old image kept aside.
    void expect_reimaged(const Outcome& outcome) const {
        EXPECT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_EQ(outcome.lines.back(), kEndPrompt);
        EXPECT_EQ(md5_of_file(disk_), template_md5());
        EXPECT_TRUE(test::read_file(old_path()) == original_);
        EXPECT_FALSE(fs::exists(PartialMark(disk_).path()));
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
    std::string vm_;
    test::PureFtpd ftpd_;
    std::string disk_;
    test::ServiceDaemon service_{ftpd_.home()};
    std::string template_;
    std::string original_;
    test::ScopedEnv no_proxy_;  // loopback requests never go through a proxy of the environment
    std::unique_ptr<test::ScopedEnv> libvirt_uri_;
};

// Each run that can tell it cannot succeed stops after step 1 and before the domain is touched;
// each failure after that leaves a state from which a plain rerun finishes the job.
TEST(Recovery, EachFailureEndsWhereItMustAndARerunFinishes) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> prepare;
        int status;
        std::function<void(Bench&, const Outcome&)> check;
        bool rerun;  // a plain rerun must then re-image the domain
        bool tls_data_server = false;  // pure-ftpd -Y 3: data connections must be over TLS
    };
    const auto before_step_two = [](const std::string& last_line) {
        return [last_line](Bench& b, const Outcome& o) {
            EXPECT_EQ(o.lines.back(), last_line);
            EXPECT_FALSE(any_line_has(o.lines, "2. 关闭虚拟机"));
            b.expect_untouched();
        };
    };
    // What steps 4 and 5 would refuse, with the earlier run's files beside the image in use.
    // `start` is how the last line begins, with DISK for the disk path.
    const auto refused_beside = [](const std::string& start) {
        return [start](Bench& b, const Outcome& o) {
            std::string expected = start;
            expected.replace(expected.find("DISK"), 4, b.disk());
            EXPECT_THAT(o.lines.back(), ::testing::StartsWith("\x1b[31m" + expected));
            EXPECT_FALSE(any_line_has(o.lines, "2. 关闭虚拟机"));
            EXPECT_TRUE(test::read_file(b.disk()) == b.original()) << "the image in use changed";
            EXPECT_EQ(test::read_file(b.old_path()), "the image of the run before");
        };
    };
    std::optional<Outcome> second;
    const std::vector<Case> cases = {
        {"the set-aside image of a finished run left beside the image in use",
         [](Bench& b) { test::write_file(b.old_path(), "the image of the run before"); }, 1,
         refused_beside("磁盘路径 DISK 上的文件不是未完成的下载"), false},
        {"a partial download of another link at the disk path",
         [](Bench& b) {
             test::write_file(b.old_path(), "the image of the run before");
             ASSERT_TRUE(PartialMark(b.disk()).write("ln-vps-tmpl-other.qcow2", b.template_md5()));
         },
         1, refused_beside("磁盘路径 DISK 上是 ln-vps-tmpl-other.qcow2 的未完成下载"), false},
        {"a mark too large to be one",
         [](Bench& b) {
             test::write_file(b.old_path(), "the image of the run before");
             test::write_file(PartialMark(b.disk()).path(), std::string(70000, 'x'));
         },
         1, refused_beside("无法读取下载标记 DISK.partial"), false},
        {"link refused: a file of someone else's stands at the link's name",
         [](Bench& b) { test::write_file(b.ftp_home() + "/" + kLink, "not a link"); }, 1,
         before_step_two(red("软链接 " + kLink + " 未能创建，无法下载模板文件，退出程序。")), false},
        // The login probe passes: only the data connection is refused, which used to show at step 5.
        {"the FTP server refuses plain data connections", [](Bench&) {}, 1,
         [](Bench& b, const Outcome& o) {
             EXPECT_THAT(o.lines.back(), ::testing::StartsWith("\x1b[31m无法从 FTP 服务器下载 " + kLink + "：5"));
             EXPECT_FALSE(any_line_has(o.lines, "2. 关闭虚拟机"));
             b.expect_untouched();
         },
         false, true},
        {"a second run on the domain while the first runs",
         [&second](Bench& b) {
             b.clock.cue_at = 1;  // the pause after the image was set aside
             b.clock.cue = [&second, &b] { second = b.run(); };
         },
         0,
         [&second](Bench& b, const Outcome& first) {
             b.expect_reimaged(first);
             ASSERT_TRUE(second);
             EXPECT_EQ(second->status, 1);
             EXPECT_THAT(second->lines.back(),
                         ::testing::EndsWith(red("无法锁定虚拟机 " + b.vm() + "：另一次运行（pid " +
                                                 std::to_string(::getpid()) + "）正在处理该虚拟机，退出程序。")));
             EXPECT_FALSE(any_line_has(second->lines, "1. 获取模板文件的 MD5 值")) << "nothing asked of anyone";
         },
         false},
        {"the template replaced on the server during the run: checksum mismatch",
         [](Bench& b) {
             b.clock.cue_at = 1;
             b.clock.cue = [&b] { b.put_template(random_bytes(b.template_data().size(), 3)); };
         },
         1,
         [](Bench& b, const Outcome& o) {
             EXPECT_THAT(o.lines, Contains(red("模板文件的 MD5 值不一致，下载失败！")));
             EXPECT_EQ(o.lines.back(), red("退出程序。"));
             const auto mark = PartialMark(b.disk()).read();
             ASSERT_TRUE(mark);
             EXPECT_TRUE(mark->rejected) << "the next run must not judge these bytes again";
         },
         true},
        {"a partial download of an earlier version of the template",
         [](Bench& b) {
             const std::string earlier = random_bytes(b.template_data().size(), 4);
             b.leave_partial_download(earlier.substr(0, 1000000), "11112222333344445555666677778888");
         },
         0,
         [](Bench& b, const Outcome& o) {
             b.expect_reimaged(o);
             EXPECT_THAT(o.lines, Contains(b.disk() + " 是另一版本模板（MD5 值 11112222333344445555666677778888）的未完成下载，从头重新下载"));
         },
         false},
        {"killed after the download, before the checksum",
         [](Bench& b) { b.leave_partial_download(b.template_data(), b.template_md5()); }, 0,
         [](Bench& b, const Outcome& o) {
             b.expect_reimaged(o);
             EXPECT_THAT(o.lines, Contains("local file is bigger or equal remote file"));
             EXPECT_FALSE(any_line_has(o.lines, "download process:")) << "nothing fetched again";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PureFtpd::Options ftp;
        ftp.tls_data = c.tls_data_server;
        Bench bench("", 5, "vps_1", ftp);
        second.reset();
        c.prepare(bench);
        const Outcome first = bench.run();
        EXPECT_EQ(first.status, c.status) << first.out;
        c.check(bench, first);
        if (!c.rerun) continue;
        bench.clock.cue = nullptr;
        const Outcome again = bench.run();
        bench.expect_reimaged(again);
        EXPECT_THAT(again.lines, Contains(HasSubstr("从头重新下载")));
    }
}

// Automation that closes standard input after a good run must see the re-image as done.
TEST(Recovery, InputEndingAtTheClosingPromptOfAGoodRunEndsWithZero) {
    Bench bench;
    const Outcome outcome = bench.run("", false);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(outcome.lines.back(), std::string(kEndPrompt) + "输入已结束，重装已完成。");
    EXPECT_EQ(md5_of_file(bench.disk()), bench.template_md5());
}

// The new image must fit beside the old one: a file system that cannot hold it is found before
// the domain is stopped, counting what a partial download there already holds.
TEST(Recovery, TooLittleRoomStopsBeforeStepTwo) {
    test::SmallDisk disk("2m");
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace of its own";
    Bench bench(disk.mount_point());
    const Outcome outcome = bench.run();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines.back(), HasSubstr("磁盘空间不足：" + disk.mount_point() + " 所在的文件系统只有 "));
    EXPECT_THAT(outcome.lines.back(),
                HasSubstr("字节可用，下载模板还需要 " + std::to_string(bench.template_data().size()) + " 字节，退出程序。"));
    EXPECT_FALSE(any_line_has(outcome.lines, "2. 关闭虚拟机"));
    bench.expect_untouched();

    // What a partial download already holds counts: with most of the template there, the rest
    // fits where the whole template would not.
    ASSERT_TRUE(disk.resize("4m"));
    bench.leave_partial_download(bench.template_data().substr(0, bench.template_data().size() - 100000),
                                 bench.template_md5());
    bench.expect_reimaged(bench.run());
}

// The restore's refusals, each leaving everything as it was.
TEST(Recovery, RestoreRefusesWhatItCannotPutBack) {
    struct Case {
        const char* name;
        int runstate;
        std::function<void(Bench&, std::optional<FileLock>&)> prepare;
        std::function<std::string(const std::string& disk)> last_line;
    };
    const std::vector<Case> cases = {
        {"the domain runs", 1, [](Bench& b, auto&) { b.leave_partial_download("half", ""); },
         [](const std::string&) { return red("虚拟机 vps_1 未关闭（当前状态为: 1），请先关闭它，退出程序。"); }},
        {"nothing was set aside", 5, [](Bench&, auto&) {},
         [](const std::string& disk) {
             return red("无法恢复原始磁盘文件：" + disk + ".old 不存在或不是普通文件，没有可恢复的原始磁盘文件，退出程序。");
         }},
        {"the place for the file at the disk path is taken", 5,
         [](Bench& b, auto&) {
             fs::rename(b.disk(), b.old_path());
             test::write_file(b.disk(), "a new image");
             test::write_file(b.disk() + ".failed", "an earlier one");
         },
         [](const std::string& disk) {
             return red("无法恢复原始磁盘文件：" + disk + ".failed 已存在，无法保留 " + disk + " 处的文件，退出程序。");
         }},
        {"another run has the domain", 5,
         [](Bench& b, std::optional<FileLock>& held) {
             auto lock = lock_domain(b.settings.lock_dir, b.vm());
             ASSERT_TRUE(lock);
             held.emplace(*std::move(lock));
         },
         [](const std::string&) {
             return red("无法锁定虚拟机 vps_1：另一次运行（pid " + std::to_string(::getpid()) + "）正在处理该虚拟机，退出程序。");
         }},
    };
    const auto files_beside = [](const std::string& disk) {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::directory_iterator(fs::path(disk).parent_path()))
            if (entry.is_regular_file() && entry.path().extension() != ".xml") all[entry.path()] = test::read_file(entry.path());
        return all;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench("", c.runstate);
        std::optional<FileLock> held;
        c.prepare(bench, held);
        const auto before = files_beside(bench.disk());
        const Outcome outcome = bench.restore();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.lines.back(), c.last_line(bench.disk()));
        EXPECT_EQ(files_beside(bench.disk()), before);
    }
}

// A failed re-image of a real guest, then --restore: the guest runs again on its old image.
class RecoveryOnLibvirtd : public test::LibvirtdSuite {
protected:
    // A guest of the host's daemon, running, and a bench whose domain it is.
    void start_guest() {
        guest_.emplace(dir_.path().string());
        guest_->start();
        image_md5_ = md5_of_file(guest_->image());
        bench_ = std::make_unique<Bench>("", 5, guest_->name());
        bench_->use_domain(test::SystemLibvirtd::kUri);
    }

    test::TempDir dir_;
    std::optional<test::QemuGuest> guest_;
    std::string image_md5_;
    std::unique_ptr<Bench> bench_;
};

TEST_F(RecoveryOnLibvirtd, RestoreAfterAFailedDownloadRunsTheGuestOnItsOldImage) {
    start_guest();
    const test::QemuGuest& guest = *guest_;
    const std::string& image_md5 = image_md5_;
    Bench& bench = *bench_;
    // The template goes away while the run waits after setting the image aside: the download
    // finds nothing, and step 7 fails with the guest shut off and its image aside.
    bench.clock.cue_at = 61;  // the minute of the forced stop, then the pause
    bench.clock.cue = [&] { fs::remove(bench.ftp_home() + "/" + kLink); };
    const Outcome failed = bench.run();
    ASSERT_EQ(failed.status, 1) << failed.out;
    EXPECT_EQ(failed.lines.back(), red("退出程序。"));
    ASSERT_EQ(guest.state(), "shut off");
    ASSERT_TRUE(fs::exists(guest.image() + ".old"));

    const Outcome restored = bench.restore();
    EXPECT_EQ(restored.status, 0) << restored.out;
    EXPECT_EQ(restored.lines.back(), green("虚拟机 " + guest.name() + " 已在原始磁盘文件 " + guest.image() + " 上运行"));
    EXPECT_EQ(guest.state(), "running");
    EXPECT_EQ(md5_of_file(guest.image()), image_md5);
    EXPECT_FALSE(fs::exists(guest.image() + ".old"));
}

// ---------------------------------------------------------------------------------------------
// The re-image that downloads first: the domain is asked to stop only once the template beside
// its image has been verified.

// Where in a run's lines the first one holding `text` stands; the number of lines when none does.
size_t index_of(const Lines& lines, const std::string& text) {
    return static_cast<size_t>(std::find_if(lines.begin(), lines.end(),
                                            [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
                               lines.begin());
}

// The domain was not asked to stop, and its image not touched, before every byte had arrived.
void expect_running_through_the_download(const Lines& lines) {
    const auto last_progress = std::find_if(lines.rbegin(), lines.rend(),
                                            [](const std::string& l) { return l.find("download process:") != std::string::npos; });
    ASSERT_NE(last_progress, lines.rend()) << "nothing was fetched";
    EXPECT_LT(static_cast<size_t>(lines.rend() - last_progress), index_of(lines, "6. 关闭虚拟机"));
    EXPECT_FALSE(any_line_has(lines, "2. 关闭虚拟机"));
}

TEST(Recovery, DownloadFirstStagesVerifiesThenSwaps) {
    Bench bench("", 1);
    bench.settings.download_first = true;
    const std::string staged = staged_image_path(bench.disk());
    const Outcome outcome = bench.run();
    bench.expect_reimaged(outcome);
    expect_running_through_the_download(outcome.lines);
    EXPECT_THAT(outcome.lines, Contains(green("下载的模板文件 " + staged + " 已重命名为：" + bench.disk())));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(PartialMark(staged).path()));
}

// A download that fails, or fetches the wrong bytes, ends the run with the domain never asked to
// stop and its image as it was; the next run takes the staging file up as the failure left it.
TEST(Recovery, DownloadFirstFailuresLeaveTheDomainRunning) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> prepare;
        std::function<void(Bench&, const Outcome& first, const Outcome& again)> check;
    };
    const auto staged = [](const Bench& b) { return staged_image_path(b.disk()); };
    std::uint64_t cut_at = 0;
    const std::vector<Case> cases = {
        {"the template replaced on the server after step 1: mismatch",
         [](Bench& b) {
             b.clock.cue_at = 1;  // the pause before the download
             b.clock.cue = [&b] { b.put_template(random_bytes(b.template_data().size(), 3)); };
         },
         [&](Bench& b, const Outcome& first, const Outcome& again) {
             EXPECT_THAT(first.lines, Contains(red("模板文件的 MD5 值不一致，下载失败！")));
             EXPECT_EQ(first.lines.back(), red("退出程序。"));
             EXPECT_THAT(again.lines, Contains(staged(b) + " 是之前未通过 MD5 校验的下载，从头重新下载"));
         }},
        {"the download cut mid-way",
         [&](Bench& b) {
             b.on_line = [&b, &cut_at, staged](const std::string& line) {
                 if (cut_at != 0 || line.find("download process:") == std::string::npos) return;
                 b.ftpd().cut_sessions();
                 cut_at = 1;
             };
         },
         [&](Bench& b, const Outcome& first, const Outcome& again) {
             EXPECT_THAT(first.lines, Contains(HasSubstr("下载文件失败: ")));
             EXPECT_FALSE(any_line_has(again.lines, "从头重新下载"));
             // Continued from where the cut left it, not from the start.
             const auto first_progress = again.lines.at(index_of(again.lines, "download process:"));
             const double percent = std::stod(first_progress.substr(first_progress.find(':') + 1));
             EXPECT_GT(percent, 100.0 * static_cast<double>(cut_at) / static_cast<double>(b.template_data().size()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PureFtpd::Options ftp;
        ftp.download_kib_per_second = 2048;  // so that a cut at the first progress line is mid-way
        Bench bench("", 1, "vps_1", ftp);
        bench.settings.download_first = true;
        c.prepare(bench);
        const Outcome first = bench.run();
        EXPECT_EQ(first.status, 1) << first.out;
        EXPECT_THAT(first.lines, Contains(red("虚拟机 vps_1 未被关闭，其原始磁盘文件 " + bench.disk() + " 未被改动。")));
        EXPECT_FALSE(any_line_has(first.lines, "关闭虚拟机"));
        bench.expect_untouched();
        const auto mark = PartialMark(staged(bench)).read();
        ASSERT_TRUE(mark) << "the staging file is marked as this tool's download";
        if (std::string(c.name).find("cut") != std::string::npos) {
            EXPECT_FALSE(mark->rejected) << "a file cut short is continued, not condemned";
            cut_at = fs::file_size(staged(bench));
            EXPECT_GT(cut_at, 0u);
            EXPECT_LT(cut_at, bench.template_data().size());
        } else {
            EXPECT_TRUE(mark->rejected) << "the next run must not judge these bytes again";
        }

        bench.clock.cue = nullptr;
        bench.on_line = nullptr;
        const Outcome again = bench.run();
        bench.expect_reimaged(again);
        expect_running_through_the_download(again.lines);
        c.check(bench, first, again);
    }
}

// On a real guest: it runs while the progress lines appear; a failure between the two renames
// leaves it shut off with its image set aside, and --restore puts it back.
TEST_F(RecoveryOnLibvirtd, DownloadFirstKeepsTheGuestRunningAndAFailedSwapIsRestored) {
    start_guest();
    const test::QemuGuest& guest = *guest_;
    const std::string& image_md5 = image_md5_;
    Bench& bench = *bench_;
    bench.settings.download_first = true;
    const std::string staged = staged_image_path(guest.image());
    std::vector<std::string> states_while_downloading;
    bench.on_line = [&](const std::string& line) {
        if (line.find("download process:") != std::string::npos) states_while_downloading.push_back(guest.state());
        // Between the two renames: the old image is aside, the new one not yet in place.
        if (line == "文件已重命名为：" + guest.image() + ".old") fs::remove(staged);
    };
    const Outcome failed = bench.run();
    ASSERT_EQ(failed.status, 1) << failed.out;
    ASSERT_FALSE(states_while_downloading.empty());
    EXPECT_THAT(states_while_downloading, ::testing::Each(std::string("running")));
    EXPECT_THAT(failed.lines.back(), ::testing::StartsWith("\x1b[31m替换磁盘文件失败：无法将 " + staged));
    EXPECT_THAT(failed.lines.back(), HasSubstr("可用 vm-reimage --restore 放回"));
    ASSERT_EQ(guest.state(), "shut off");
    ASSERT_FALSE(fs::exists(guest.image()));

    const Outcome restored = bench.restore();
    EXPECT_EQ(restored.status, 0) << restored.out;
    EXPECT_EQ(guest.state(), "running");
    EXPECT_EQ(md5_of_file(guest.image()), image_md5);
    EXPECT_FALSE(fs::exists(guest.image() + ".old"));
}

}  // namespace
}  // namespace vmr
