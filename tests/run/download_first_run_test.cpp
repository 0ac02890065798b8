// The re-image that downloads first: the domain is stopped only after the template is verified
// beside its image, every earlier failure leaves it running, and the steps are numbered in the
// order they run; against fake operations, then as whole runs against the real peers (a failed
// swap put back with --restore). Also how the mode is chosen.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/image_swap.hpp"
#include "peers/fake_operations.hpp"
#include "peers/libvirt_test_node.hpp"
#include "peers/reimage_bench.hpp"
#include "run/clone_run.hpp"
#include "run/command_line.hpp"
#include "run/settings.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/test_data.hpp"
#include "transfer/partial_mark.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using test::any_line_has;
using test::Bench;
using test::FakeOperations;
using test::green;
using test::kMd5;
using test::md5_of_file;
using test::Outcome;
using test::random_bytes;
using test::red;
using ::testing::Contains;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

const std::string kDisk = "/var/lib/libvirt/images/vps_1.qcow2";
const std::string kStaged = kDisk + ".staged";

struct RunResult {
    int status = -1;
    std::vector<std::string> lines;
    std::vector<int> sleeps;
};

RunResult run(FakeOperations& ops) {
    RunSettings settings;
    settings.ftp_server = "ftp.example.test";
    settings.download_first = true;
    test::ConsoleCapture capture("vps_1\nvps_1.qcow2\nalice\npw\n\n");
    test::FakeClock clock;
    RunResult result;
    result.status = run_clone(settings, capture.console, ops, clock);
    result.lines = capture.lines();
    result.sleeps = clock.sleeps;
    return result;
}

// The calls after the checks that every run makes before it touches the domain.
std::vector<std::string> calls_from_locate(const FakeOperations& ops) {
    const auto at = std::find(ops.calls.begin(), ops.calls.end(), "locate vps_1");
    return {at, ops.calls.end()};
}

TEST(DownloadFirst, FetchesAndVerifiesBeforeTheDomainIsStoppedAndNumbersTheStepsInOrder) {
    FakeOperations ops;
    const RunResult r = run(ops);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> after_link(r.lines.begin() + 5, r.lines.end());
    const std::vector<std::string> expected = {
        green("2. 获取虚拟机 vps_1 的原始磁盘路径, [2/10]"),
        green("虚拟机 vps_1 的原始磁盘路径为：" + kDisk),
        green("下载和校验期间虚拟机 vps_1 保持运行，模板文件先保存为：" + kStaged),
        green("3. 下载模板文件 vps_1.qcow2, [3/10]"),
        green("模板文件 vps_1.qcow2 下载完成，保存为：" + kStaged),
        green("4. 检查下载后的模板文件 " + kStaged + " 的 MD5 值, [4/10]"),
        green("下载后的模板文件 " + kStaged + " 的 MD5 值为：" + kMd5),
        green("5. 比较模板文件的 MD5 值, [5/10]"),
        green("模板文件的 MD5 值一致，下载成功！"),
        green("6. 关闭虚拟机 vps_1, [6/10]"),
        green("7. 将虚拟机 vps_1 的原始磁盘文件重命名为 .old, [7/10]"),
        green("虚拟机 vps_1 的原始磁盘文件重命名为：" + kDisk + ".old"),
        green("下载的模板文件 " + kStaged + " 已重命名为：" + kDisk),
        green("8. 启动虚拟机 vps_1, [8/10]"),
        green("9. 检查虚拟机 vps_1 的 IP 是否可用, [9/10]"),
        green("虚拟机 vps_1 的 MAC 地址为：52:54:00:12:34:56"),
        red("10. 请手动删除虚拟机 vps_1 的原始磁盘文件 " + kDisk + ".old, [10/10]"),
        "Upload complete. Press Enter to exit...",
    };
    EXPECT_EQ(after_link, expected);
    EXPECT_EQ(r.sleeps, std::vector<int>{30}) << "the pause comes before the download, never in the downtime";
    // The guest's shutdown is all the downtime waits for: it is noticed within a tenth of a second.
    EXPECT_EQ(ops.stop_polls, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
    const std::vector<std::string> calls = {
        "locate vps_1",
        "next boot vps_1",
        "staging " + kDisk,
        "download alice pw ln-vps-tmpl-vps_1.qcow2 " + kStaged + " " + kMd5,
        "md5 " + kStaged,
        "head " + kStaged,
        "finish " + kStaged,
        "stop vps_1",
        "locate vps_1",
        "swap " + kDisk + " " + kStaged,
        "forget vps_1",
        "start vps_1",
        "macs vps_1",
        "arp 1 5 10",
    };
    EXPECT_EQ(calls_from_locate(ops), calls);
}

// Up to the verified download, every failure ends with the domain never asked to stop; after the
// stop, the run ends without starting it on anything.
TEST(DownloadFirst, EachFailureEndsWhereItMust) {
    const std::string untouched = red("虚拟机 vps_1 未被关闭，其原始磁盘文件 " + kDisk + " 未被改动。");
    struct Case {
        const char* name;
        std::function<void(FakeOperations&)> prepare;
        std::vector<std::string> last_lines;
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"no disk path", [](FakeOperations& o) { o.disk = fail("no such domain"); },
         {green("虚拟机 vps_1 的原始磁盘路径为：None"), red("未找到虚拟机 vps_1 的 vda 磁盘文件，退出程序。")}, false},
        {"the definition of the next boot names another disk",
         [](FakeOperations& o) { o.next_boot_disk = std::string("/images/edited.qcow2"); },
         {red("虚拟机 vps_1 运行中使用的 vda 磁盘文件 " + kDisk +
              " 与其定义中下次启动时使用的 /images/edited.qcow2 不同（定义在虚拟机启动后被修改过），替换前者不会改变它下次启动的磁盘。"
              "请先让定义生效（关机后再启动）或改回定义，然后重新运行，退出程序。")},
         false},
        {"the definition of the next boot unreadable", [](FakeOperations& o) { o.next_boot_disk = fail("未找到vda磁盘"); },
         {red("无法读取虚拟机 vps_1 下次启动时的定义：未找到vda磁盘，退出程序。")}, false},
        {"another disk once shut off",
         [](FakeOperations& o) { o.disk_after_first_lookup = std::string("/images/edited.qcow2"); },
         {green("6. 关闭虚拟机 vps_1, [6/10]"),
          red("关机后虚拟机 vps_1 的 vda 磁盘文件为 /images/edited.qcow2，不是下载时的 " + kDisk + "：未替换任何文件，虚拟机 vps_1 " +
              "保持关闭，下载的模板文件留在 " + kStaged + "，退出程序。")},
         true},
        {"the swap could not be made", [](FakeOperations& o) { o.staging_failure = "x.old 已存在"; },
         {red("无法在下载后替换磁盘文件：x.old 已存在，退出程序。")}, false},
        {"the download's session refused", [](FakeOperations& o) { o.download_session_failure = "Login Faild"; }, {untouched}, false},
        {"a mismatch", [](FakeOperations& o) { o.file_md5 = "ffffffffffffffffffffffffffffffff"; },
         {red("模板文件的 MD5 值不一致，下载失败！"), red("请检查模板文件是否正确，或者重新下载。"), untouched,
          red("退出程序。")},
         false},
        {"a file cut short: no mark of rejection, the next run continues it",
         [](FakeOperations& o) {
             o.download_whole = false;
             o.file_md5 = "ffffffffffffffffffffffffffffffff";
         },
         {red("请检查模板文件是否正确，或者重新下载。"), untouched, red("退出程序。")}, false},
        {"no checksum", [](FakeOperations& o) { o.file_md5 = fail("cannot read"); },
         {red("请检查模板文件是否正确，或者重新下载。"), untouched, red("退出程序。")}, false},
        {"the downloaded file unfit",
         [](FakeOperations& o) { o.image_head = FileHead{test::qcow2_head(1 << 30, "/etc/shadow"), 1 << 20}; },
         {red("下载的文件 " + kStaged + " 不能在虚拟机 vps_1 中启动：qcow2 第 3 版镜像，带有后备文件 /etc/shadow（虚拟机会读到"
              "主机上的这个文件），已标记为下载失败，退出程序。"),
          untouched},
         false},
        {"the verified file not made durable", [](FakeOperations& o) { o.finish_failure = "EIO"; },
         {red("无法将下载的磁盘文件写入存储: EIO，退出程序。"), untouched}, false},
        {"the stop not confirmed", [](FakeOperations& o) { o.stop_failure = "paused"; },
         {green("6. 关闭虚拟机 vps_1, [6/10]"), red("无法确认虚拟机 vps_1 已关闭，退出程序。")}, true},
        {"the swap failed", [](FakeOperations& o) { o.swap_failure = "无法重命名"; },
         {green("7. 将虚拟机 vps_1 的原始磁盘文件重命名为 .old, [7/10]"), red("替换磁盘文件失败：无法重命名，退出程序。")},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOperations ops;
        c.prepare(ops);
        const RunResult r = run(ops);
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.lines.size(), c.last_lines.size());
        EXPECT_EQ(std::vector<std::string>(r.lines.end() - static_cast<long>(c.last_lines.size()), r.lines.end()),
                  c.last_lines);
        const auto calls = ops.calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop vps_1"), c.stopped ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "start vps_1"), 0);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& x) { return x.starts_with("swap "); }),
                  std::string(c.name) == "the swap failed" ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "reject " + kStaged),
                  std::string(c.name) == "a mismatch" || std::string(c.name) == "no checksum" ||
                          std::string(c.name) == "the downloaded file unfit"
                      ? 1
                      : 0);
    }
}

TEST(DownloadFirst, ChosenByTheSettingOrTheOption) {
    const auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), "vm-reimage");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return parse_command_line(static_cast<int>(args.size()), argv.data());
    };
    EXPECT_FALSE(parse({})->download_first);
    EXPECT_TRUE(parse({"--download-first"})->download_first);
    EXPECT_TRUE(parse({"-c", "/x.toml", "--download-first"})->download_first);

    const std::string required =
        "ftp_server = \"f\"\nservice_base_url = \"https://svc.test\"\nservice_user = \"u\"\nservice_password = \"p\"\n";
    EXPECT_FALSE(parse_settings(required, "c.toml")->settings.download_first);
    EXPECT_TRUE(parse_settings(required + "download_first = true\n", "c.toml")->settings.download_first);
    const auto wrong = parse_settings(required + "download_first = \"yes\"\n", "c.toml");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("key 'download_first' must be true or false"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Whole runs against the real peers: the domain is asked to stop only once the template beside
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

TEST(DownloadFirst, DownloadFirstStagesVerifiesThenSwaps) {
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
TEST(DownloadFirst, DownloadFirstFailuresLeaveTheDomainRunning) {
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
             b.settings.download_retries = 0;  // the cut is left to the next run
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

// The swap replaces the image the domain boots next: a definition edited since the domain started
// stops the run before anything is fetched, and one edited while the run goes on stops it after
// the shutdown with nothing swapped.
TEST(DownloadFirst, TheDefinitionTheDomainBootsIsJudgedBeforeAndAfterTheShutdown) {
    for (const bool during_the_run : {false, true}) {
        SCOPED_TRACE(during_the_run ? "edited after the checksum" : "edited before the run");
        Bench bench("", 1);
        bench.settings.download_first = true;
        test::SharedTestDriver driver;
        bench.use_domain(test::SharedTestDriver::kUri);
        const std::string edited = bench.disk() + "-edited.qcow2";
        const std::string staged = staged_image_path(bench.disk());
        driver.define(bench.vm(), bench.disk());
        driver.start(bench.vm());
        if (during_the_run)
            bench.on_line = [&](const std::string& line) {
                if (line == green("模板文件的 MD5 值一致，下载成功！")) driver.define(bench.vm(), edited);
            };
        else
            driver.define(bench.vm(), edited);

        const Outcome outcome = bench.run();
        EXPECT_EQ(outcome.status, 1) << outcome.out;
        bench.expect_untouched();
        EXPECT_FALSE(fs::exists(edited));
        if (during_the_run) {
            EXPECT_EQ(outcome.lines.back(),
                      red("关机后虚拟机 vps_1 的 vda 磁盘文件为 " + edited + "，不是下载时的 " + bench.disk() +
                          "：未替换任何文件，虚拟机 vps_1 保持关闭，下载的模板文件留在 " + staged + "，退出程序。"));
            EXPECT_EQ(md5_of_file(staged), bench.template_md5()) << "the verified download is kept where the line says";
            EXPECT_FALSE(driver.running(bench.vm()));
        } else {
            EXPECT_EQ(outcome.lines.back(),
                      red("虚拟机 vps_1 运行中使用的 vda 磁盘文件 " + bench.disk() + " 与其定义中下次启动时使用的 " + edited +
                          " 不同（定义在虚拟机启动后被修改过），替换前者不会改变它下次启动的磁盘。"
                          "请先让定义生效（关机后再启动）或改回定义，然后重新运行，退出程序。"));
            EXPECT_FALSE(any_line_has(outcome.lines, "下载模板文件"));
            EXPECT_FALSE(fs::exists(staged));
            EXPECT_TRUE(driver.running(bench.vm()));
        }
    }
}

// Whoever may write into the image directory can neither make root write the template through a
// link at the staging path, nor have another file than the verified one put in place.
TEST(DownloadFirst, TheStagedPathIsNeverFollowedAndOnlyTheVerifiedFileIsSwappedIn) {
    {
        SCOPED_TRACE("a dangling link at the staging path");
        Bench bench("", 1);
        bench.settings.download_first = true;
        const std::string staged = staged_image_path(bench.disk());
        const std::string target = bench.disk() + "-elsewhere";
        fs::create_symlink(target, staged);
        const Outcome outcome = bench.run();
        EXPECT_EQ(outcome.status, 1) << outcome.out;
        EXPECT_EQ(outcome.lines.back(), red("无法在下载后替换磁盘文件：" + staged + " 是符号链接，不是本工具的下载文件；请确认后移走它，退出程序。"));
        EXPECT_FALSE(fs::exists(target)) << "root wrote through the link";
        EXPECT_FALSE(any_line_has(outcome.lines, "关闭虚拟机"));
        EXPECT_TRUE(fs::is_symlink(staged));
    }
    {
        SCOPED_TRACE("another file staged after the checksum");
        Bench bench("", 1);
        bench.settings.download_first = true;
        const std::string staged = staged_image_path(bench.disk());
        const std::string impostor = random_bytes(4096, 9);
        bench.on_line = [&](const std::string& line) {
            if (line != green("6. 关闭虚拟机 vps_1, [6/10]")) return;
            test::write_file(bench.disk() + "-impostor", impostor);
            fs::rename(bench.disk() + "-impostor", staged);
        };
        const Outcome outcome = bench.run();
        EXPECT_EQ(outcome.status, 1) << outcome.out;
        EXPECT_EQ(outcome.lines.back(),
                  red("替换磁盘文件失败：" + staged + " 已不是校验过的文件（校验后被替换或移走），未替换任何文件，退出程序。"));
        EXPECT_TRUE(test::read_file(bench.disk()) == bench.original()) << "the impostor reached the disk path";
        EXPECT_FALSE(fs::exists(bench.old_path()));
        EXPECT_FALSE(any_line_has(outcome.lines, "启动虚拟机"));
    }
}

// Real pure-ftpd with every session cut twice mid-transfer: the run goes on from where each cut
// left the staging file, and ends re-imaged without a second run.
TEST(DownloadFirst, DownloadFirstCutTwiceFinishesWithinTheRun) {
    test::PureFtpd::Options ftp;
    ftp.download_kib_per_second = 2048;  // so that a cut at a progress line is mid-way
    Bench bench("", 1, "vps_1", ftp);
    bench.settings.download_first = true;
    int cuts = 0;
    bool attempt_cut = false;  // the attempt under way has been cut already
    // At the first block of each attempt, while most of the file is still to come.
    bench.on_line = [&](const std::string& line) {
        if (line.starts_with("下载中断（")) attempt_cut = false;
        if (cuts >= 2 || attempt_cut || line.find("download process:") == std::string::npos) return;
        bench.ftpd().cut_sessions();
        attempt_cut = true;
        ++cuts;
    };
    const Outcome outcome = bench.run();
    bench.expect_reimaged(outcome);
    expect_running_through_the_download(outcome.lines);
    EXPECT_EQ(cuts, 2);
    const auto waits = std::count_if(outcome.lines.begin(), outcome.lines.end(),
                                     [](const std::string& l) { return l.starts_with("下载中断（"); });
    EXPECT_EQ(waits, 2) << ::testing::PrintToString(outcome.lines);
}

class DownloadFirstOnLibvirtd : public test::GuestOnLibvirtd {};

// On a real guest: it runs while the progress lines appear; a failure between the two renames
// leaves it shut off with its image set aside, and --restore puts it back.
TEST_F(DownloadFirstOnLibvirtd, DownloadFirstKeepsTheGuestRunningAndAFailedSwapIsRestored) {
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
