// Whole runs of the tool against the real FTP server (pure-ftpd) and the real service, with the
// domain in libvirt's test driver (or, where a running guest matters, the host's libvirt daemon):
// every run that cannot succeed stops before the domain, reruns after a failure can finish, two
// runs never share a domain, and --restore puts a domain back on the image a run set aside.
// The runs happen in this process, through the operations the tool really uses; a fake clock
// takes the place of the run's waits.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/libvirt_test_node.hpp"
#include "peers/libvirtd_suite.hpp"
#include "peers/pure_ftpd.hpp"
#include "peers/reimage_bench.hpp"
#include "peers/service_daemon.hpp"
#include "run/clone_run.hpp"
#include "run/domain_lock.hpp"
#include "run/real_operations.hpp"
#include "run/restore_run.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/private_network.hpp"
#include "support/scoped_env.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"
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
using test::any_line_has;
using test::Bench;
using test::kEndPrompt;
using test::kLink;
using test::kTemplate;
using test::md5_of_file;
using test::Outcome;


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
                HasSubstr("字节可用，下载模板还需要 " + std::to_string(bench.template_data().size()) +
                          " 字节，并须留出 0 字节的余量（room_margin），退出程序。"));
    EXPECT_FALSE(any_line_has(outcome.lines, "2. 关闭虚拟机"));
    bench.expect_untouched();

    // What a partial download already holds counts: with most of the template there, the rest
    // fits where the whole template would not; but not when it would leave less than the margin.
    ASSERT_TRUE(disk.resize("4m"));
    bench.leave_partial_download(bench.template_data().substr(0, bench.template_data().size() - 100000),
                                 bench.template_md5());
    bench.settings.room_margin = RoomMargin{1 << 20, 0};
    const Outcome short_of_the_margin = bench.run();
    EXPECT_EQ(short_of_the_margin.status, 1);
    EXPECT_THAT(short_of_the_margin.lines.back(),
                HasSubstr("下载模板还需要 100000 字节，并须留出 1048576 字节的余量（room_margin），退出程序。"));
    EXPECT_FALSE(any_line_has(short_of_the_margin.lines, "2. 关闭虚拟机"));
    bench.settings.room_margin = RoomMargin{64 * 1024, 0};
    bench.expect_reimaged(bench.run());
}

// The host's own programs in a whole run, in a network namespace of the test's own: a hung `ip`
// is killed and the run goes on; an administrator's permanent entry is no sign of the guest's
// life; entries on interfaces whose names are neither JSON nor UTF-8 are forgotten with the rest.
TEST(Recovery, HostProgramsThatHangOrSayStrangeThingsDoNotDecideTheRun) {
    if (test::run_in_private_network() == test::NetworkSide::host) return;
    constexpr const char* kMac = "52:54:00:4d:00:01";
    constexpr const char* kNotFound = "所有尝试完成，没有找到在线的 MAC 地址";
    const auto neighbour = [&](const std::string& host, const std::string& device, const std::string& state) {
        test::run_checked({"ip", "neigh", "replace", "198.51.100." + host, "lladdr", kMac, "dev", device, "nud", state});
    };
    struct Case {
        const char* name;
        std::function<void()> before;  // the table as the run finds it
        bool ip_hangs;
        std::vector<std::string> lines;  // each on a line of the run
    };
    const std::vector<Case> cases = {
        {"a hung ip is killed", [] {}, true,
         {"ip: 超过 5 秒没有结束，已终止", kNotFound}},
        {"a permanent entry is no sign of life", [&] { neighbour("23", "br0", "permanent"); }, false,
         {kNotFound}},
        {"entries on interfaces with any names are forgotten",
         [&] {
             test::add_test_bridge("br\xff");
             test::add_test_bridge("e\x1bx");
             neighbour("24", "br\xff", "stale");
             neighbour("25", "e\x1bx", "stale");
             neighbour("26", "br0", "stale");
         },
         false,
         {"已从 ARP 表中删除旧条目：198.51.100.24（br\\xff，MAC 地址 " + std::string(kMac) + "）",
          "已从 ARP 表中删除旧条目：198.51.100.25（e\\x1bx，MAC 地址 " + std::string(kMac) + "）",
          "已从 ARP 表中删除旧条目：198.51.100.26（br0，MAC 地址 " + std::string(kMac) + "）", kNotFound}},
    };
    test::add_test_bridge();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        test::TempDir stand_ins;
        // A stand-in ip that never answers, on purpose: only the tool's time limit ends it.
        test::write_script(stand_ins / "ip", "exec sleep 100000");
        std::optional<test::ScopedEnv> path;
        if (c.ip_hangs) path.emplace("PATH", stand_ins.path().string() + ":" + std::getenv("PATH"));

        Bench bench;
        bench.use_domain(test::write_test_node(
            stand_ins / "node.xml",
            {{bench.vm(), 5,
              "<disk type='file' device='disk'><source file='" + bench.disk() + "'/><target dev='vda'/></disk>"
              "<interface type='user'><mac address='" + std::string(kMac) + "'/></interface>"}}));
        // More than virsh and arp take on a loaded machine; the hung ip alone reaches it.
        bench.settings.program_timeout = 5;
        const Outcome outcome = bench.run();
        path.reset();
        bench.expect_reimaged(outcome);
        for (const auto& line : c.lines) EXPECT_TRUE(any_line_has(outcome.lines, line)) << line << "\n" << outcome.out;
        EXPECT_EQ(test::run_checked({"ip", "-4", "neigh", "show", "nud", "stale"}), "");
    }
}

// What neither order could undo stops either of them before the domain is stopped: a transient
// domain is gone from libvirt once shut off, and for a disk path that is a symbolic link the link
// would be set aside, not the image, and --restore puts back no link.
TEST(Recovery, WhatCannotBeUndoneStopsEitherOrderBeforeStepTwo) {
    struct Case {
        const char* name;
        std::function<void(Bench&, std::optional<test::SharedTestDriver>&)> prepare;
        std::function<std::string(const Bench&)> line;
        std::function<void(const Bench&, const std::optional<test::SharedTestDriver>&)> after;
    };
    const auto real = [](const Bench& b) { return b.disk() + "-real.qcow2"; };
    const std::vector<Case> cases = {
        {"a transient domain",
         [](Bench& b, std::optional<test::SharedTestDriver>& driver) {
             driver.emplace();
             b.use_domain(test::SharedTestDriver::kUri);
             driver->create_transient(b.vm(), b.disk());
         },
         [](const Bench&) {
             return red("虚拟机 vps_1 是临时（transient）虚拟机，没有持久的定义：关机后它会从 libvirt 中消失，无法再启动，"
                        "也无法用 vm-reimage --restore 放回。请先用 virsh define 为它保存定义后重新运行，退出程序。");
         },
         [](const Bench& b, const std::optional<test::SharedTestDriver>& driver) {
             EXPECT_TRUE(driver->running(b.vm()));
             b.expect_untouched();
         }},
        {"a symbolic link at the disk path",
         [&](Bench& b, std::optional<test::SharedTestDriver>&) {
             fs::rename(b.disk(), real(b));
             fs::create_symlink(real(b), b.disk());
         },
         [&](const Bench& b) {
             return red("磁盘路径 " + b.disk() + " 是指向 " + real(b) +
                        " 的符号链接：重装会把链接本身而不是它指向的磁盘映像重命名为 .old，vm-reimage --restore 也无法放回它。"
                        "请在虚拟机的定义中直接写入磁盘映像的路径后重新运行，退出程序。");
         },
         [&](const Bench& b, const std::optional<test::SharedTestDriver>&) {
             EXPECT_TRUE(fs::is_symlink(b.disk()));
             EXPECT_TRUE(test::read_file(real(b)) == b.original());
             EXPECT_FALSE(fs::exists(fs::symlink_status(b.old_path())));
         }},
    };
    for (const auto& c : cases) {
        Bench bench("", 1);
        std::optional<test::SharedTestDriver> driver;
        c.prepare(bench, driver);
        for (const bool download_first : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (download_first ? ", downloading first" : ", in ten steps"));
            bench.settings.download_first = download_first;
            const Outcome outcome = bench.run();
            EXPECT_EQ(outcome.status, 1) << outcome.out;
            EXPECT_EQ(outcome.lines.back(), c.line(bench));
            EXPECT_FALSE(any_line_has(outcome.lines, "关闭虚拟机"));
            EXPECT_FALSE(any_line_has(outcome.lines, "下载模板文件"));
            c.after(bench, driver);
        }
    }
}

// A link planted at the emptied disk path during the pause is not written through: its target is
// never created, and the domain is not started on it.
TEST(Recovery, ALinkPlantedAtTheDiskPathDuringThePauseIsNotFollowed) {
    Bench bench;
    const std::string target = bench.disk() + "-elsewhere";
    bench.on_line = [&](const std::string& line) {
        if (line == green("虚拟机 vps_1 的原始磁盘文件重命名为：" + bench.old_path())) fs::create_symlink(target, bench.disk());
    };
    const Outcome outcome = bench.run();
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    EXPECT_THAT(outcome.lines, Contains(HasSubstr("is not a regular file")));
    EXPECT_EQ(outcome.lines.back(), red("退出程序。"));
    EXPECT_FALSE(fs::exists(target)) << "root wrote the template through the link";
    EXPECT_FALSE(any_line_has(outcome.lines, "启动虚拟机"));
    EXPECT_TRUE(test::read_file(bench.old_path()) == bench.original());
}

// A template that cannot boot in the domain is found from its head on the server, in either order
// of the re-image, before the domain is touched: qcow2 files that reach host files or that no
// reader may open, and formats other than the one the domain's driver declares.
TEST(Recovery, UnfitTemplateStopsBeforeStepTwoInBothOrders) {
    test::TempDir dir;
    const std::string made = dir / "made.qcow2";
    const auto clean = [&] { return test::qcow2_image(made, {}); };
    struct Case {
        const char* name;
        std::string declared_format;
        std::function<std::string()> make;
        std::string why;  // what the red line says of the template
    };
    const std::vector<Case> cases = {
        {"a backing file on the host", "qcow2",
         [&] { return test::qcow2_image(made, {"-u", "-b", "/etc/shadow", "-F", "raw"}); }, "带有后备文件 /etc/shadow"},
        {"an external data file", "qcow2",
         [&] { return test::qcow2_image(made, {"-o", "data_file=" + (dir / "host.raw") + ",data_file_raw=on"}); },
         "带有外部数据文件 " + (dir / "host.raw")},
        {"an unknown incompatible feature", "qcow2",
         [&] {
             std::string image = clean();
             image[79] = static_cast<char>(image[79] | 0x20);  // bit 5 of the incompatible features
             return image;
         },
         "带有未知的不兼容特性位 0x20"},
        {"LUKS encrypted", "qcow2",
         [&] {
             return test::qcow2_image(made, {"--object", "secret,id=s0,data=abc", "-o",
                                             "encrypt.format=luks,encrypt.key-secret=s0,encrypt.iter-time=10"});
         },
         "采用 LUKS 加密"},
        {"qcow2 for a raw domain", "raw", clean, "虚拟机却按 raw 格式读取磁盘"},
        {"qcow2 for a domain whose driver names no format", "", clean, "虚拟机的磁盘却没有声明格式"},
        {"raw for a qcow2 domain", "qcow2", [] { return random_bytes(256 * 1024, 6); }, "没有 qcow2 头部"},
    };
    for (const bool download_first : {false, true}) {
        Bench bench("", 1);
        bench.settings.download_first = download_first;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (download_first ? ", download first" : ""));
            bench.declare_format(c.declared_format);
            bench.put_template(c.make());
            const Outcome outcome = bench.run();
            EXPECT_EQ(outcome.status, 1) << outcome.out;
            EXPECT_THAT(outcome.lines.back(), ::testing::StartsWith("\x1b[31m模板文件 debian12.qcow2 不能在虚拟机 vps_1 中启动："));
            EXPECT_THAT(outcome.lines.back(), HasSubstr(c.why));
            EXPECT_THAT(outcome.lines.back(), ::testing::EndsWith("，退出程序。\x1b[0m"));
            EXPECT_FALSE(any_line_has(outcome.lines, "关闭虚拟机"));
            EXPECT_FALSE(any_line_has(outcome.lines, "下载模板文件"));
            bench.expect_untouched();
        }
    }
}

// Templates that fit: a clean qcow2 for a qcow2 domain, a raw one for a raw domain, named in one
// green line and re-imaged as ever, in either order.
TEST(Recovery, FitTemplatesAreNamedAndReimagedInBothOrders) {
    test::TempDir dir;
    for (const bool download_first : {false, true}) {
        for (const std::string format : {"qcow2", "raw"}) {
            SCOPED_TRACE(format + (download_first ? ", download first" : ""));
            Bench bench;
            bench.settings.download_first = download_first;
            bench.declare_format(format);
            if (format == "qcow2") bench.put_template(test::qcow2_image(dir / "clean.qcow2", {}, 3 * 1024 * 1024));
            const Outcome outcome = bench.run();
            bench.expect_reimaged(outcome);
            const std::string found = format == "qcow2" ? "qcow2 第 3 版镜像，虚拟大小 8388608 字节（8 MiB）"
                                                        : "raw 镜像，大小 " + std::to_string(bench.template_data().size()) + " 字节";
            EXPECT_TRUE(any_line_has(outcome.lines, "模板文件 debian12.qcow2 为 " + found))
                << outcome.out;
            EXPECT_TRUE(any_line_has(outcome.lines, "虚拟机 vps_1 按 " + format + " 格式读取它的 vda 磁盘，可以启动"));
        }
    }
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
class RecoveryOnLibvirtd : public test::GuestOnLibvirtd {};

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

}  // namespace
}  // namespace vmr
