// The run sequence against fake operations: the order of the steps, every line the driver
// writes, and each way a run can end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "run/clone_run.hpp"
#include "run/run_record.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/test_data.hpp"
#include "support/console_capture.hpp"
#include "peers/fake_operations.hpp"
#include "support/fake_clock.hpp"

namespace vmr {
namespace {

using test::green;
using test::red;

using test::FakeOperations;
using test::kMd5;

// The blank inside the password is deliberate: answers lose the space around them, not within, so
// a run that cut the password at its first blank would fail each comparison with "connect alice "
// plus this text.
constexpr const char* kPassword = "s3cret pass";

// What is left to look at once run_clone has returned. The status starts at -1, which no test here
// expects, so a result that was never filled in cannot pass for a finished run.
struct RunResult {
    int status = -1;
    std::vector<std::string> lines;
    std::string out;
    std::string err;
    // The pauses the run asked of the clock, in seconds and in order. The fake clock notes them,
    // so a test can check a pause of 30 s without waiting for it.
    std::vector<int> sleeps;
};

// Four answers in the order they are asked (domain, template, FTP user, FTP password), then an
// empty line that serves as the Enter at the closing prompt. Without that last line the run would
// meet the end of its input there and write a different closing line.
const std::string kAnswers = std::string("vps_1\nvps_1.qcow2\nalice\n") + kPassword + "\n\n";

// Runs run_clone once with the given input as standard input and gathers what it wrote. Tests
// arrange the fake operations beforehand and read the calls noted in them afterwards, so a fake
// belongs to one run. A caller that wants a run record passes it here for the console, passes it
// in options.observer as well, and hands over the clock the record was opened with.
RunResult run(FakeOperations& ops, const std::string& input = kAnswers, const CloneOptions& options = {},
              bool download_first = false, RunRecord* record = nullptr, test::FakeClock* record_clock = nullptr) {
    RunSettings settings;
    settings.ftp_server = "ftp.example.test";
    settings.download_first = download_first;
    test::ConsoleCapture capture(input);
    test::FakeClock own_clock;
    // A record measures downtime on the clock it was opened with, so the run has to sleep on that
    // same clock: its 30 s pause is what makes the downtime 30.0. With a clock of its own, the run
    // would leave the record's time standing still.
    test::FakeClock& clock = record_clock ? *record_clock : own_clock;
    // The record has to be attached before run_clone starts, since lines written earlier would
    // pass it by. The record tests expect the reason in the end event to be the text of a line the
    // run showed.
    if (record) capture.console.watch(record);
    RunResult result;
    result.status = run_clone(settings, capture.console, ops, clock, options);
    result.lines = capture.lines();
    result.out = capture.stdout_text();
    result.err = capture.stderr_text();
    result.sleeps = clock.sleeps;
    return result;
}

// The four prompts end without a line break, and input that is fed in is not echoed, so they run
// together with whatever the run writes next. That is why the first expected line of an attended
// run is this text plus a message.
const std::string kPrompts =
    "请输入虚拟机的名字: [例如 vps_123]:请输入克隆模板的名字: [例如 vps_123.qcow2]: "
    "请输入 FTP 用户名: [例如 xxx]: 请输入 FTP 密码: [例如 xxx]: ";

TEST(CloneRun, FullRunWritesEveryLineInOrderAndEndsWithZero) {
    FakeOperations ops;
    const RunResult r = run(ops);

    EXPECT_EQ(r.status, 0);
    // Other tests pick lines out of this sequence by index, counted from 0: 2 is the checksum, 3
    // the link, 4 the image format, 5 the shutdown banner, 7 the disk path, 9 the renamed image,
    // 18 the MAC address and 19 the reminder. A line added or removed here shifts those indexes
    // too.
    const std::vector<std::string> expected = {
        kPrompts + "Successfully connected and logged into the FTP server.",
        green("1. 获取模板文件的 MD5 值, [1/10]"),
        green(std::string("模板 vps_1.qcow2 的 MD5 值为：") + kMd5),
        green("软链接创建成功，软链接文件名为：ln-vps-tmpl-vps_1.qcow2"),
        green("模板文件 vps_1.qcow2 为 qcow2 第 3 版镜像，虚拟大小 1073741824 字节（1 GiB），虚拟机 vps_1 按 qcow2 "
              "格式读取它的 vda 磁盘，可以启动"),
        green("2. 关闭虚拟机 vps_1, [2/10]"),
        green("3. 获取虚拟机 vps_1 的原始磁盘路径, [3/10]"),
        green("虚拟机 vps_1 的原始磁盘路径为：/var/lib/libvirt/images/vps_1.qcow2"),
        green("4. 将虚拟机 vps_1 的原始磁盘文件重命名为 .old, [4/10]"),
        green("虚拟机 vps_1 的原始磁盘文件重命名为：/var/lib/libvirt/images/vps_1.qcow2.old"),
        green("5. 下载模板文件 vps_1.qcow2, [5/10]"),
        green("模板文件 vps_1.qcow2 下载完成，保存为：/var/lib/libvirt/images/vps_1.qcow2"),
        green("6. 检查下载后的模板文件 /var/lib/libvirt/images/vps_1.qcow2 的 MD5 值, [6/10]"),
        green(std::string("下载后的模板文件 /var/lib/libvirt/images/vps_1.qcow2 的 MD5 值为：") + kMd5),
        green("7. 比较模板文件的 MD5 值, [7/10]"),
        green("模板文件的 MD5 值一致，下载成功！"),
        green("8. 启动虚拟机 vps_1, [8/10]"),
        green("9. 检查虚拟机 vps_1 的 IP 是否可用, [9/10]"),
        green("虚拟机 vps_1 的 MAC 地址为：52:54:00:12:34:56"),
        red("10. 请手动删除虚拟机 vps_1 的原始磁盘文件 /var/lib/libvirt/images/vps_1.qcow2.old, [10/10]"),
        "Upload complete. Press Enter to exit...",
    };
    // The whole list is compared, so an extra, missing or moved line fails as surely as a changed
    // one.
    EXPECT_EQ(r.lines, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.sleeps, std::vector<int>{30});
    // One stop was asked for, and it was told to poll the domain's state once a second. The
    // interval goes to the operation and is not slept on the run's clock, so it does not show
    // among the sleeps.
    EXPECT_EQ(ops.stop_polls, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});

    // The order carries the guarantees: everything from the lock to the probe comes before "stop",
    // so a fault found there leaves the domain running. The checksum and the file's head are
    // judged before "finish", and "finish" comes before "start". The login session is quit before
    // the service is asked, and probe and download are each handed the user name and password
    // again.
    const std::vector<std::string> calls = {
        "lock vps_1",
        std::string("connect alice ") + kPassword,
        "quit",
        "submit vps_1.qcow2",
        "check vps_1.qcow2",
        "link vps_1.qcow2",
        "persistent vps_1",
        "look vps_1 /ftp-download/ln-vps-tmpl-vps_1.qcow2",
        std::string("probe alice ") + kPassword + " ln-vps-tmpl-vps_1.qcow2 " + kMd5,
        "stop vps_1",
        "locate vps_1",
        "rename /var/lib/libvirt/images/vps_1.qcow2",
        std::string("download alice ") + kPassword + " ln-vps-tmpl-vps_1.qcow2 /var/lib/libvirt/images/vps_1.qcow2 " +
            kMd5,
        "md5 /var/lib/libvirt/images/vps_1.qcow2",
        "head /var/lib/libvirt/images/vps_1.qcow2",
        "finish /var/lib/libvirt/images/vps_1.qcow2",
        "forget vps_1",
        "start vps_1",
        "macs vps_1",
        "arp 1 5 10",
    };
    EXPECT_EQ(ops.calls, calls);
}

TEST(CloneRun, AnswersAreTrimmedOfUnicodeSpaceAndThePasswordIsNeverShown) {
    FakeOperations ops;
    // Blanks, tabs and the ideographic space U+3000 stand before and after the answers, and the
    // password line has blanks at both ends. The password must come out as "s3cret pass", its
    // inner blank kept.
    const RunResult r = run(ops, " \tvps_1\u3000\n\u3000vps_1.qcow2 \n alice\t\n  " + std::string(kPassword) + " \n\n");
    EXPECT_EQ(r.status, 0);
    // Call 0 is the domain's lock, call 1 the login.
    EXPECT_EQ(ops.calls.at(1), std::string("connect alice ") + kPassword);
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    EXPECT_EQ(r.err.find(kPassword), std::string::npos);
}

TEST(CloneRun, RefusedLoginEndsAfterEnterWithNothingElseDone) {
    for (const std::string failure : {"Login Faild", "Connect Failed"}) {
        FakeOperations ops;
        ops.connect_failure = failure;
        const RunResult r = run(ops);
        EXPECT_EQ(r.status, 1);
        // The message takes the failure's text as the operation gave it and ends the line the
        // prompts began. The Enter prompt then has a line of its own and is answered by the empty
        // last line of kAnswers.
        const std::vector<std::string> expected = {kPrompts + "Failed to connect or login: " + failure,
                                                   "Press Enter to exit."};
        EXPECT_EQ(r.lines, expected);
        // The lock is taken before the login is tried, so it is the one call ahead of it. No
        // "quit" follows, because no session was opened.
        EXPECT_EQ(ops.calls, (std::vector<std::string>{"lock vps_1", std::string("connect alice ") + kPassword}))
            << "no service request and no host action after a failed probe";
    }
}

TEST(CloneRun, InputEndingBeforeAnAnswerStopsWithoutActing) {
    // The input ends after no answer, after one, and after three, where just the password is
    // missing. Even then the domain has not been locked: the lock waits until the four answers are
    // in.
    for (const std::string input : {"", "vps_1\n", "vps_1\nt.qcow2\nalice\n"}) {
        FakeOperations ops;
        const RunResult r = run(ops, input);
        EXPECT_EQ(r.status, 1) << input;
        EXPECT_TRUE(ops.calls.empty()) << input;
        // The message follows the unanswered prompts on the same line, so just the line's tail, as
        // long as the expected text, is compared.
        EXPECT_EQ(r.lines.back().substr(r.lines.back().size() - red("输入已结束，退出程序。").size()),
                  red("输入已结束，退出程序。"));
    }
    // Four answers and no fifth line: the end of input meets the Enter prompt after a refused
    // login. Unlike at the closing prompt of a finished run, the status stays 1, since the login
    // has already failed.
    FakeOperations refused;
    refused.connect_failure = "Login Faild";
    EXPECT_EQ(run(refused, "a\nb\nc\nd\n").status, 1) << "input ended at the Enter prompt";
}

// Automation that closes standard input must not read a finished re-image as a failure.
TEST(CloneRun, InputEndingAtTheClosingPromptEndsWithZero) {
    FakeOperations ops;
    const RunResult r = run(ops, "a\nb\nc\nd\n");
    EXPECT_EQ(r.status, 0);
    // The prompt has no line break of its own, so the remark about the ended input lands on the
    // same line.
    EXPECT_EQ(r.lines.back(), "Upload complete. Press Enter to exit...输入已结束，重装已完成。");
}

// An answer that holds a NUL would act on its first part while the banners show the whole; an
// answer beyond any real name or password is a mistake. Either stops the run before the probe.
TEST(CloneRun, RefusedAnswerStopsBeforeAnythingIsDone) {
    // The length is given because a string built from the bare literal would end at the NUL and be
    // empty.
    const std::string nul("\0", 1);
    const std::string has_nul = red("输入中含有空字符 (NUL)，退出程序。");
    const std::string too_long = red("输入过长（超过 4096 字节），退出程序。");
    const std::string not_text = red("输入不是终端字符编码的有效文字，退出程序。");
    // One byte more than kMaxAnswerBytes. The input follows the constant, but the expected message
    // spells out 4096, so a change of the limit has to be made in both places.
    const std::string huge(kMaxAnswerBytes + 1, 'v');
    // A NUL is tried at each of the four prompts, and so are bytes that are not UTF-8. The inputs
    // hold the remaining answers as well, so a stop can only come from the refused answer and not
    // from the end of the input. One literal is split after \x9b because a hex escape takes in the
    // hex digits that follow it, and the 2 of "2J" is one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rt" + nul + "evil\nt\nalice\npw\n\n", has_nul},
        {"vps_1\nt" + nul + "\nalice\npw\n\n", has_nul},
        {"vps_1\nt\nal" + nul + "\npw\n\n", has_nul},
        {"vps_1\nt\nalice\npw" + nul + "x\n\n", has_nul},
        {huge + "\nt\nalice\npw\n\n", too_long},
        {"vps_1\nt\nalice\n" + huge + "\n\n", too_long},
        // Not text in the terminal's UTF-8: a guess at it would name another domain or template,
        // or send another user name.
        {"rte\xff\x9b" "2J\nt\nalice\npw\n\n", not_text},
        {"vps_1\nbad\xff.qcow2\nalice\npw\n\n", not_text},
        {"vps_1\nt\nal\xffice\npw\n\n", not_text},
        {"vps_1\nt\nalice\npw\xc3\n\n", not_text},
    };
    for (const auto& [input, last_line] : cases) {
        FakeOperations ops;
        const RunResult r = run(ops, input);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(ops.calls.empty()) << "not even the login probe";
        // The last line may begin with prompts. These hold no escape character, while the red text
        // begins with one, so cutting at the first escape leaves the message alone.
        EXPECT_EQ(r.lines.back().substr(r.lines.back().find("\x1b")), last_line);
    }
}

TEST(CloneRun, QuitFailureIsReportedAndTheRunGoesOn) {
    FakeOperations ops;
    ops.quit_failure = "421 Service closing";
    const RunResult r = run(ops);
    EXPECT_EQ(r.status, 0);
    // The failed QUIT is reported on standard error, which is empty in a run without faults, so
    // the lines on standard output stay as they are.
    EXPECT_EQ(r.err, "QUIT failed: 421 Service closing\n");
}

// Every step-1 outcome that is no usable checksum ends after step 1's lines with status 1, the
// domain untouched: step 7 could never pass.
TEST(CloneRun, ChecksumOutcomesOfStepOne) {
    struct Case {
        const char* name;
        // No value here means that the request itself failed, which is different from a reply that
        // is JSON null. Both end in the same red line.
        std::optional<Json> reply;
        std::string step1_line;
    };
    // What counts is whether the reply is an object with an "md5" key. Without one, step 1 says
    // that it failed. With one, the value is shown in green whatever its type, as None, 12 or
    // ['a'], and the run still stops because the value is no text to compare with.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, red("获取模板 vps_1.qcow2 MD5 值失败")},
        {"array", Json::array({1, 2}), red("获取模板 vps_1.qcow2 MD5 值失败")},
        {"null", Json(nullptr), red("获取模板 vps_1.qcow2 MD5 值失败")},
        {"object without md5", Json{{"status", "pending"}}, red("获取模板 vps_1.qcow2 MD5 值失败")},
        {"md5 null", Json{{"md5", nullptr}}, green("模板 vps_1.qcow2 的 MD5 值为：None")},
        {"md5 number", Json{{"md5", 12}}, green("模板 vps_1.qcow2 的 MD5 值为：12")},
        {"md5 list", Json{{"md5", Json::array({"a"})}}, green("模板 vps_1.qcow2 的 MD5 值为：['a']")},
    };
    for (const auto& c : cases) {
        FakeOperations ops;
        ops.check_reply = c.reply ? Result<Json>(*c.reply) : fail("请求失败");
        const RunResult r = run(ops);
        EXPECT_EQ(r.status, 1) << c.name;
        // The link is asked for and reported even when the checksum is unusable; the run gives up
        // after that. It then ends without an Enter prompt, so the red line is the last of five.
        const std::vector<std::string> expected = {
            kPrompts + "Successfully connected and logged into the FTP server.",
            green("1. 获取模板文件的 MD5 值, [1/10]"),
            c.step1_line,
            green("软链接创建成功，软链接文件名为：ln-vps-tmpl-vps_1.qcow2"),
            red("没有模板 vps_1.qcow2 的 MD5 值，无法校验下载的文件，退出程序。"),
        };
        EXPECT_EQ(r.lines, expected) << c.name;
        EXPECT_EQ(ops.calls.back(), "link vps_1.qcow2") << c.name << ": the domain is not touched";
    }
}

TEST(CloneRun, ChecksumTextIsShownWithItsControlsVisible) {
    FakeOperations ops;
    // An escape sequence that clears the screen, one that sets the title and ends in BEL, and two
    // characters that change the direction of text. As a checksum this also stops the run, but
    // step 1's line is written before that and must already be harmless to show.
    ops.check_reply = Json{{"md5", "\x1b[2J\x1b]0;t\x07\u202e\u2066"}};
    const RunResult r = run(ops);
    EXPECT_EQ(r.lines.at(2), green("模板 vps_1.qcow2 的 MD5 值为：\\x1b[2J\\x1b]0;t\\x07\\u202e\\u2066"));
}

// Step 7 compares texts, case included, with a computed digest's 32 lowercase digits: any other
// form could never pass, and is found before the domain goes down.
TEST(CloneRun, ChecksumStepSevenCouldNeverMatchStopsBeforeStepTwo) {
    // Besides upper case, the rows try 31 digits, a right checksum with a blank after it, which is
    // not trimmed away, and 31 digits followed by the byte 9b. That last one is 32 bytes long, so
    // a test of the length alone would let it through.
    const struct {
        std::string md5;
        // The value as the message must show it. It differs from the reply in the last row, where
        // the byte 9b is written out as the four characters \x9b.
        std::string shown;
    } cases[] = {
        {"0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
        {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcde"},
        {"", ""},
        {std::string(kMd5) + " ", std::string(kMd5) + " "},
        {"0123456789abcdef0123456789abcde\x9b", "0123456789abcdef0123456789abcde\\x9b"},
    };
    for (const auto& c : cases) {
        FakeOperations ops;
        ops.check_reply = Json{{"md5", c.md5}};
        const RunResult r = run(ops);
        EXPECT_EQ(r.status, 1) << c.md5;
        EXPECT_EQ(r.lines.back(), red("模板 vps_1.qcow2 的 MD5 值 " + c.shown +
                                      " 不是 32 位小写十六进制数字，下载的文件不可能与之一致，退出程序。"))
            << c.md5;
        EXPECT_EQ(ops.calls.back(), "link vps_1.qcow2") << c.md5 << ": the domain is not touched";
    }
}

// The download asks for the file by a name sent in ISO 8859-1: a name that cannot be is found
// before the domain is taken down.
TEST(CloneRun, TemplateNameTheFtpConnectionCannotCarryStopsBeforeStepTwo) {
    // One name is entirely outside ISO 8859-1 but for its suffix. The other has a single letter
    // outside it, U+0100, the first code point after the encoding's last, U+00FF.
    for (const std::string name : {"模板.qcow2", "vps_\u0100.qcow2"}) {
        FakeOperations ops;
        const RunResult r = run(ops, "vps_1\n" + name + "\nalice\npw\n\n");
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.lines.back(), red("文件名 ln-vps-tmpl-" + name + " 无法以 ISO 8859-1 编码在 FTP 连接上发送，退出程序。"))
            << name;
        // The name is judged after the link was asked for and before anything is asked about the
        // domain.
        EXPECT_EQ(ops.calls.back(), "link " + name) << name;
    }
    FakeOperations latin1;
    EXPECT_EQ(run(latin1, "vps_1\nvps_é.qcow2\nalice\npw\n\n").status, 0) << "ISO 8859-1 letters are carried";
    // Only the part after the last "/" is ever sent.
    FakeOperations in_directory;
    // The characters that could not be sent stand before the slash here, so "a.qcow2" is what has
    // to fit the encoding and the run goes through.
    EXPECT_EQ(run(in_directory, "vps_1\n模板/a.qcow2\nalice\npw\n\n").status, 0);
}

// Each early stop: its last line, its status, and the last operation that was allowed to run.
TEST(CloneRun, EarlyStops) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table capture nothing. Each starts from
        // a fake whose defaults carry a run to its end and changes what its case is about.
        void (*setup)(FakeOperations&);
        std::string last_line;
        std::string last_call;
    };
    // The rows follow the run from the lock to making the image durable, and last_call tells how
    // far it came: a row that ends before "stop vps_1" leaves the domain running. In the row with
    // the failed download session the last line is step 5's own banner, so the run adds no line
    // there.
    const std::vector<Case> cases = {
        {"domain locked by another run", [](FakeOperations& o) { o.lock_failure = "另一次运行（pid 42）正在处理该虚拟机"; },
         red("无法锁定虚拟机 vps_1：另一次运行（pid 42）正在处理该虚拟机，退出程序。"), "lock vps_1"},
        {"link not made", [](FakeOperations& o) { o.link_reply = fail("请求失败"); },
         red("软链接 ln-vps-tmpl-vps_1.qcow2 未能创建，无法下载模板文件，退出程序。"), "link vps_1.qcow2"},
        {"a transient domain: gone from libvirt once it is shut down",
         [](FakeOperations& o) { o.persistent = false; },
         red("虚拟机 vps_1 是临时（transient）虚拟机，没有持久的定义：关机后它会从 libvirt 中消失，无法再启动，"
             "也无法用 vm-reimage --restore 放回。请先用 virsh define 为它保存定义后重新运行，退出程序。"),
         "persistent vps_1"},
        {"too little room",
         [](FakeOperations& o) {
             // The size in the reply goes on as the last argument of "look", hence the 5000 in the
             // expected call.
             o.check_reply = Json{{"md5", kMd5}, {"size", 5000}};
             // The message takes its figures from this value, in order: the directory, 1000 bytes
             // free, 4000 bytes still needed and a margin of 1073741824 bytes, which is 1 GiB. The
             // 5000 of the reply does not appear in it.
             o.shortage = RoomShortage{"/var/lib/libvirt/images", 1000, 4000, 1073741824};
         },
         red("磁盘空间不足：/var/lib/libvirt/images 所在的文件系统只有 1000 字节可用，下载模板还需要 4000 字节，"
             "并须留出 1073741824 字节的余量（room_margin），退出程序。"),
         "look vps_1 /ftp-download/ln-vps-tmpl-vps_1.qcow2 5000"},
        // What steps 4 and 5 would refuse after the shutdown is refused before it.
        {"leftover set-aside image beside the image in use", [](FakeOperations& o) { o.set_aside_taken = true; },
         red("磁盘路径 /var/lib/libvirt/images/vps_1.qcow2 上的文件不是未完成的下载，而 "
             "/var/lib/libvirt/images/vps_1.qcow2.old 已存在：前者可能是虚拟机正在使用的磁盘映像。如果 "
             "/var/lib/libvirt/images/vps_1.qcow2.old 是上次重装留下的原始磁盘文件，请删除它后重新运行；"
             "如果要回到它，请运行 vm-reimage --restore vps_1。退出程序。"),
         "look vps_1 /ftp-download/ln-vps-tmpl-vps_1.qcow2"},
        {"partial download of another link",
         [](FakeOperations& o) {
             // A set-aside image that already exists would by itself give the stop of the row
             // above. The mark changes the finding: the file at the disk path is now known to be a
             // partial download, but one of another link.
             o.set_aside_taken = true;
             // The escape character in the marked name must come out as the text \x1b in the
             // message, since the mark is read from outside the program.
             o.mark = std::optional(MarkedDownload{"ln-vps-tmpl-other\x1b.qcow2", kMd5, false});
         },
         red("磁盘路径 /var/lib/libvirt/images/vps_1.qcow2 上是 ln-vps-tmpl-other\\x1b.qcow2 的未完成下载，不是 "
             "ln-vps-tmpl-vps_1.qcow2 的：请用原来的模板名重新运行，或运行 vm-reimage --restore vps_1，退出程序。"),
         "look vps_1 /ftp-download/ln-vps-tmpl-vps_1.qcow2"},
        {"mark that cannot be read",
         [](FakeOperations& o) {
             // An unreadable mark matters because the set-aside name is taken: the mark is then
             // what tells a partial download from an image in use. With that name free, the same
             // failure does not stop a run, as DiskPathThatTheDownloadTakesUpLetsTheRunOn shows.
             o.set_aside_taken = true;
             o.mark = fail("x.partial holds 70000 bytes, more than a mark ever does");
         },
         red("无法读取下载标记 /var/lib/libvirt/images/vps_1.qcow2.partial（x.partial holds 70000 bytes, more than a "
             "mark ever does），无法判断 /var/lib/libvirt/images/vps_1.qcow2 是否为未完成的下载，退出程序。"),
         "look vps_1 /ftp-download/ln-vps-tmpl-vps_1.qcow2"},
        {"disk path that is no regular file", [](FakeOperations& o) { o.occupant = DiskPathLook::Occupant::other; },
         red("磁盘路径 /var/lib/libvirt/images/vps_1.qcow2 不是普通文件，无法在此处下载模板文件，退出程序。"),
         "look vps_1 /ftp-download/ln-vps-tmpl-vps_1.qcow2"},
        {"the download cannot be had",
         [](FakeOperations& o) { o.probe_failure = "521 Data connections must be encrypted\x1b[2J"; },
         red("无法从 FTP 服务器下载 ln-vps-tmpl-vps_1.qcow2：521 Data connections must be encrypted\\x1b[2J，退出程序。"),
         std::string("probe alice ") + kPassword + " ln-vps-tmpl-vps_1.qcow2 " + kMd5},
        // The template's head, as the probe read it, against the format the domain reads its vda in.
        {"template with a backing file",
         [](FakeOperations& o) { o.template_head = test::qcow2_head(1 << 30, "/etc/shadow"); },
         red("模板文件 vps_1.qcow2 不能在虚拟机 vps_1 中启动：qcow2 第 3 版镜像，带有后备文件 /etc/shadow（虚拟机会读到主机上的这个"
             "文件），退出程序。"),
         std::string("probe alice ") + kPassword + " ln-vps-tmpl-vps_1.qcow2 " + kMd5},
        {"qcow2 template for a domain whose driver names no format", [](FakeOperations& o) { o.declared_format = ""; },
         red("模板文件 vps_1.qcow2 不能在虚拟机 vps_1 中启动：qcow2 第 3 版镜像，虚拟机的磁盘却没有声明格式，会被当作 raw 读取，"
             "退出程序。"),
         std::string("probe alice ") + kPassword + " ln-vps-tmpl-vps_1.qcow2 " + kMd5},
        {"raw template for a qcow2 domain", [](FakeOperations& o) { o.template_head = std::string(512, 'x'); },
         red("模板文件 vps_1.qcow2 不能在虚拟机 vps_1 中启动：raw 镜像（没有 qcow2 头部），虚拟机却按 qcow2 格式读取磁盘，退出程序。"),
         std::string("probe alice ") + kPassword + " ln-vps-tmpl-vps_1.qcow2 " + kMd5},
        {"domain not confirmed stopped", [](FakeOperations& o) { o.stop_failure = "虚拟机处于暂停状态"; },
         red("无法确认虚拟机 vps_1 已关闭，退出程序。"), "stop vps_1"},
        {"no disk path", [](FakeOperations& o) { o.disk = fail("没有 vda 磁盘文件"); }, red("未找到虚拟机 vps_1 的 vda 磁盘文件，退出程序。"),
         "locate vps_1"},
        {"rename failed", [](FakeOperations& o) { o.set_aside = fail("Permission denied"); },
         red("重命名磁盘文件失败: Permission denied，退出程序。"), "rename /var/lib/libvirt/images/vps_1.qcow2"},
        {"download session failed", [](FakeOperations& o) { o.download_session_failure = "Login Faild"; },
         green("5. 下载模板文件 vps_1.qcow2, [5/10]"),
         std::string("download alice ") + kPassword +
             " ln-vps-tmpl-vps_1.qcow2 /var/lib/libvirt/images/vps_1.qcow2 " + kMd5},
        {"checksum missing", [](FakeOperations& o) { o.file_md5 = fail("cannot read"); }, red("退出程序。"),
         "reject /var/lib/libvirt/images/vps_1.qcow2"},
        // The server's file replaced after the probe, the service's MD5 describing the new one.
        {"downloaded file with a backing file",
         [](FakeOperations& o) { o.image_head = FileHead{test::qcow2_head(1 << 30, "/srv/other.img"), 1 << 20}; },
         red("下载的文件 /var/lib/libvirt/images/vps_1.qcow2 不能在虚拟机 vps_1 中启动：qcow2 第 3 版镜像，带有后备文件 "
             "/srv/other.img（虚拟机会读到主机上的这个文件），已标记为下载失败，退出程序。"),
         "reject /var/lib/libvirt/images/vps_1.qcow2"},
        {"downloaded file's head unreadable", [](FakeOperations& o) { o.image_head = fail("is a symbolic link"); },
         red("无法读取下载的文件 /var/lib/libvirt/images/vps_1.qcow2 的文件头：is a symbolic link，已标记为下载失败，退出程序。"),
         "reject /var/lib/libvirt/images/vps_1.qcow2"},
        {"image not made durable", [](FakeOperations& o) { o.finish_failure = "Input/output error"; },
         red("无法将下载的磁盘文件写入存储: Input/output error，退出程序。"), "finish /var/lib/libvirt/images/vps_1.qcow2"},
    };
    for (const auto& c : cases) {
        FakeOperations ops;
        c.setup(ops);
        const RunResult r = run(ops);
        EXPECT_EQ(r.status, 1) << c.name;
        // A stop before the probe shares the line of the unanswered prompts.
        EXPECT_TRUE(r.lines.back().ends_with(c.last_line)) << c.name << ": " << r.lines.back();
        // The last call has to match exactly, its arguments included, which also proves that no
        // operation ran after the stop.
        EXPECT_EQ(ops.calls.back(), c.last_call) << c.name;
    }
}

// A raw template for a domain whose driver names no format is what libvirt reads: one green line
// says so, and the run goes on.
TEST(CloneRun, RawTemplateForADomainWithoutDriverTypeIsNamedAndReimaged) {
    FakeOperations ops;
    // An empty format stands for a disk description whose driver names none. The domain then reads
    // the disk as raw, so the same setting that refuses a qcow2 template in EarlyStops accepts
    // this one.
    ops.declared_format = "";
    ops.template_head = std::string(512, 'x');
    // The head is judged twice, once on the probe's bytes and again on the downloaded file. Both
    // have to be raw here: a qcow2 head left in the second place would contradict the template and
    // the domain's raw reading.
    ops.image_head = FileHead{std::string(512, 'x'), 512};
    const RunResult r = run(ops);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines.at(4), green("模板文件 vps_1.qcow2 为 raw 镜像，大小 1 字节，虚拟机 vps_1 按 raw 格式读取它的 vda 磁盘，可以启动"));
}

// The disk path is looked at in every run; the room only against a size the service gave, and a
// roomy disk lets the run on.
TEST(CloneRun, RoomIsCheckedOnlyAgainstASizeTheServiceGave) {
    const std::string look_call = "look vps_1 /ftp-download/ln-vps-tmpl-vps_1.qcow2";
    // A size counts when it is a whole number that is not negative: 0 is passed on, and so is
    // 123456789012, which does not fit in 32 bits. A missing size, -1, the text "12" and 1.5 are
    // taken as no size given; the call then carries no number and the run still succeeds.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"md5", kMd5}, {"size", 123456789012}}, look_call + " 123456789012"},
        {Json{{"md5", kMd5}, {"size", 0}}, look_call + " 0"},
        {Json{{"md5", kMd5}}, look_call},
        {Json{{"md5", kMd5}, {"size", -1}}, look_call},
        {Json{{"md5", kMd5}, {"size", "12"}}, look_call},
        {Json{{"md5", kMd5}, {"size", 1.5}}, look_call},
    };
    for (const auto& [reply, call] : cases) {
        FakeOperations ops;
        ops.check_reply = reply;
        EXPECT_EQ(run(ops).status, 0) << reply.dump();
        // The calls are compared as whole strings, so look_call alone does not match a call that
        // has a size after it.
        EXPECT_NE(std::find(ops.calls.begin(), ops.calls.end(), call), ops.calls.end()) << reply.dump();
    }
}

// What lies at the disk path that steps 4 and 5 take as they always did lets the run on.
TEST(CloneRun, DiskPathThatTheDownloadTakesUpLetsTheRunOn) {
    // With the set-aside name free, the file at the disk path is simply the image to rename, and
    // the mark does not matter even if it cannot be read. With nothing at the disk path there is
    // nothing to overwrite, so an existing set-aside image is no obstacle. With both present, it
    // takes a mark that names this run's own link to go on.
    const struct {
        const char* name;
        DiskPathLook::Occupant occupant;
        bool set_aside_taken;
        // Three outcomes fit in this type: no mark, a mark, and a failure to read one.
        Result<std::optional<MarkedDownload>> mark;
    } cases[] = {
        {"image to set aside", DiskPathLook::Occupant::regular_file, false, std::nullopt},
        {"image to set aside, whatever lies beside it", DiskPathLook::Occupant::regular_file, false, fail("cut short")},
        {"nothing there after an interrupted run", DiskPathLook::Occupant::nothing, true, fail("cut short")},
        {"our own partial download", DiskPathLook::Occupant::regular_file, true,
         std::optional(MarkedDownload{"ln-vps-tmpl-vps_1.qcow2", std::nullopt, true})},
    };
    for (const auto& c : cases) {
        FakeOperations ops;
        ops.occupant = c.occupant;
        ops.set_aside_taken = c.set_aside_taken;
        ops.mark = c.mark;
        EXPECT_EQ(run(ops).status, 0) << c.name;
    }
    FakeOperations unknown;
    // The early look cannot say anything about a path it does not know, and that alone must not
    // end the run. The stop then comes from "locate", after the domain was shut down, with the
    // same line as in EarlyStops.
    unknown.disk = fail("无法连接到libvirt守护进程");
    const RunResult r = run(unknown);
    EXPECT_EQ(r.lines.back(), red("未找到虚拟机 vps_1 的 vda 磁盘文件，退出程序。"))
        << "a disk path not found yet is left to step 3 to report";
}

// A domain that is not running after the start is no success, whatever steps 9 and 10 print.
TEST(CloneRun, DomainThatDidNotStartEndsWithOneAfterStepsNineAndTen) {
    FakeOperations ops;
    ops.start_failure = "Cannot access storage file";
    // With no address found online, step 9 prints None, which shows that it ran after the failed
    // start.
    ops.online.reset();
    const RunResult r = run(ops);
    EXPECT_EQ(r.status, 1);
    // Six lines are taken and the first, step 7's result, is dropped in the comparison, which
    // leaves the banner of step 8 to the end. The closing Enter prompt is absent: the red line is
    // the last one, even in an attended run.
    const std::vector<std::string> tail(r.lines.end() - 6, r.lines.end());
    const std::vector<std::string> expected = {
        green("8. 启动虚拟机 vps_1, [8/10]"),
        green("9. 检查虚拟机 vps_1 的 IP 是否可用, [9/10]"),
        green("虚拟机 vps_1 的 MAC 地址为：None"),
        red("10. 请手动删除虚拟机 vps_1 的原始磁盘文件 /var/lib/libvirt/images/vps_1.qcow2.old, [10/10]"),
        red("虚拟机 vps_1 未能启动：Cannot access storage file。请查明原因后再启动它，或运行 vm-reimage --restore vps_1 "
            "回到原始磁盘文件，退出程序。"),
    };
    EXPECT_EQ(std::vector<std::string>(tail.begin() + 1, tail.end()), expected);
    EXPECT_EQ(ops.calls.back(), "arp 1 5 10");
}

// The neighbour entries go while the domain is down; when they cannot, step 9 still runs, and
// its finding is qualified.
TEST(CloneRun, NeighboursAreForgottenBeforeTheStartOrTheDoubtIsSaid) {
    FakeOperations ops;
    ops.forget_failure = "Operation not permitted";
    const RunResult r = run(ops);
    // A failure to clear the entries puts the finding of step 9 in doubt but not the re-image, so
    // the status stays 0.
    EXPECT_EQ(r.status, 0);
    const auto forget = std::find(ops.calls.begin(), ops.calls.end(), "forget vps_1");
    ASSERT_NE(forget, ops.calls.end());
    // The two calls must be neighbours in the list: anything done between them would give the old
    // entries time to come back while the domain is still down.
    EXPECT_EQ(*(forget + 1), "start vps_1");
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                        "无法清除虚拟机 vps_1 在本机 ARP 表中的旧记录（Operation not permitted），第 9 步找到的 MAC "
                        "地址可能来自重装之前。"),
              r.lines.end());
}

// Only a whole file that fails its checksum is worthless; one cut short is continued next time.
TEST(CloneRun, OnlyAWholeDownloadThatFailsIsRejected) {
    for (const bool whole : {true, false}) {
        FakeOperations ops;
        ops.download_whole = whole;
        // A checksum that differs from the template's, so step 7 fails in both rounds and the
        // status is 1 whether the file was whole or not.
        ops.file_md5 = std::string("ffffffffffffffffffffffffffffffff");
        // Set in both rounds, but it can only show when "reject" is called. The line about the
        // failed marking therefore appears for the whole file and not for the one cut short.
        ops.reject_failure = "Read-only file system";
        const RunResult r = run(ops);
        EXPECT_EQ(r.status, 1);
        const bool rejected = std::find(ops.calls.begin(), ops.calls.end(),
                                        "reject /var/lib/libvirt/images/vps_1.qcow2") != ops.calls.end();
        EXPECT_EQ(rejected, whole);
        const bool said = std::find(r.lines.begin(), r.lines.end(),
                                    "无法标记校验失败的下载文件: Read-only file system") != r.lines.end();
        EXPECT_EQ(said, whole);
    }
}

// Step 6 takes the digest the download computed while it wrote the file, and reads the file only
// when the download never opened it.
TEST(CloneRun, StepSixTakesTheDownloadsDigestOrReadsTheFile) {
    const std::string disk = "/var/lib/libvirt/images/vps_1.qcow2";
    const std::string other = "ffffffffffffffffffffffffffffffff";
    const struct {
        const char* name;
        // The outer optional is empty when the download never opened the file, and then the file
        // is read. A value is taken as it is. An error inside is shown as None and fails step 7,
        // without a second attempt at reading the file.
        std::optional<Result<std::string>> download_md5;
        bool file_read;
        std::string shown;
        int status;
    } cases[] = {
        {"never opened", std::nullopt, true, other, 1},
        {"digest on the way", std::string(kMd5), false, kMd5, 0},
        {"read back failed", fail("cannot read " + disk), false, "None", 1},
    };
    for (const auto& c : cases) {
        FakeOperations ops;
        ops.download_md5 = c.download_md5;
        ops.file_md5 = other;  // what the file would say if it were read
        const RunResult r = run(ops);
        EXPECT_EQ(r.status, c.status) << c.name;
        const bool file_read = std::find(ops.calls.begin(), ops.calls.end(), "md5 " + disk) != ops.calls.end();
        EXPECT_EQ(file_read, c.file_read) << c.name;
        EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), green("下载后的模板文件 " + disk + " 的 MD5 值为：" + c.shown)),
                  r.lines.end())
            << c.name;
    }
}

// A transfer cut short is said by the run right after step 5's banner, with what the peer sent
// made visible; steps 6 and 7 then judge whatever the file holds.
TEST(CloneRun, ATransferCutShortIsSaidThenJudgedByTheChecksum) {
    FakeOperations ops;
    ops.transfer_failure = "426 Connection closed\x1b[2J";
    // The file is not whole as far as the download knows, yet its checksum decides: the fake's
    // default checksum is the template's, so step 7 passes and the status is 0. Had it differed,
    // the partial file would have been kept for a later run.
    ops.download_whole = false;
    const RunResult r = run(ops);
    EXPECT_EQ(r.status, 0) << "the file as it lies has the template's checksum";
    const auto banner = std::find(r.lines.begin(), r.lines.end(), green("5. 下载模板文件 vps_1.qcow2, [5/10]"));
    // The two lines after the banner are read next, so they must exist.
    ASSERT_LT(banner + 2, r.lines.end());
    EXPECT_EQ(*(banner + 1), "下载文件失败: 426 Connection closed\\x1b[2J");
    // Step 5's green line appears even after a failed transfer. It is no proof of a complete file;
    // steps 6 and 7 are.
    EXPECT_EQ(*(banner + 2), green("模板文件 vps_1.qcow2 下载完成，保存为：/var/lib/libvirt/images/vps_1.qcow2"));
    EXPECT_NE(std::find(ops.calls.begin(), ops.calls.end(), "md5 /var/lib/libvirt/images/vps_1.qcow2"),
              ops.calls.end());
}

// Answers and the domain's description reach a root terminal: what they hold is shown, not obeyed.
TEST(CloneRun, TextFromOutsideIsShownWithItsControlsVisible) {
    FakeOperations ops;
    // U+009b is the one-character form of the escape that starts a terminal command, and U+202e
    // reverses the direction of the text after it. Both are valid UTF-8, so a check of the
    // encoding alone would not catch them.
    ops.disk = std::string("/images/\u009b2J\u202e.qcow2");
    ops.set_aside = std::optional<std::string>("/images/\u009b2J\u202e.qcow2.old");
    // The escape and BEL in the domain's name are valid text, so the answer is accepted, unlike
    // one with a NUL or broken UTF-8, and the run has to make them visible wherever it prints the
    // name.
    const RunResult r = run(ops, "vps\x1b]0;T\x07\nvps_1.qcow2\nalice\npw\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines.at(5), green("2. 关闭虚拟机 vps\\x1b]0;T\\x07, [2/10]"));
    EXPECT_EQ(r.lines.at(7), green("虚拟机 vps\\x1b]0;T\\x07 的原始磁盘路径为：/images/\\x9b2J\\u202e.qcow2"));
    // The escape is searched for together with "]0" because the output holds escapes of its own,
    // those of the green and red lines.
    EXPECT_EQ(r.out.find('\x1b' + std::string("]0")), std::string::npos);
    EXPECT_EQ(r.out.find("\u009b"), std::string::npos);
    EXPECT_EQ(r.out.find("\u202e"), std::string::npos);
}

TEST(CloneRun, NothingSetAsideAndNoMacFoundStillEndWithZero) {
    FakeOperations ops;
    // An empty value says that there was no image to rename, which is not an error: the run goes
    // on and prints None where the file's name would stand. A failed rename stops the run instead.
    ops.set_aside = std::nullopt;
    ops.macs.clear();
    ops.online.reset();
    const RunResult r = run(ops);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines.at(9), green("虚拟机 vps_1 的原始磁盘文件重命名为：None"));
    EXPECT_EQ(r.lines.at(18), green("虚拟机 vps_1 的 MAC 地址为：None"));
    EXPECT_EQ(r.lines.at(19), red("10. 请手动删除虚拟机 vps_1 的原始磁盘文件 None, [10/10]"));
    EXPECT_EQ(r.sleeps, std::vector<int>{30}) << "the pause follows the set-aside whatever it did";
}

TEST(CloneRun, EmptyTemplateNameGivesThePrefixAloneAsLinkName) {
    FakeOperations ops;
    const RunResult r = run(ops, "vps_1\n\nalice\npw\n\n");
    // An empty template name is not refused at the prompt. It reaches the service like another
    // name, and the link's name is then nothing but its prefix.
    EXPECT_EQ(r.lines.at(3), green("软链接创建成功，软链接文件名为：ln-vps-tmpl-"));
}

}  // namespace
}  // namespace vmr

namespace vmr {
namespace {

// Answers as the command line would give them. The fourth is the path of a file that holds the
// password, not the password itself. With no path the field stays unset, and the password is read
// from standard input.
GivenAnswers all_given(const std::string& password_file = "") {
    GivenAnswers given{"vps_1", "vps_1.qcow2", "alice", std::nullopt};
    if (!password_file.empty()) given.ftp_password_file = password_file;
    return given;
}

// Writes the password file under a fixed name, so a second call in the same directory replaces the
// first file. The mode is set after the writing and so does not depend on the umask. At the
// default 0600 there is no warning, which would otherwise be the first line of the output.
std::string password_file(const test::TempDir& dir, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir / "ftp-password";
    test::write_file(path, content);
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(CloneRun, GivenAnswersAreNotAskedAndAnUnattendedRunWaitsForNothing) {
    test::TempDir dir;
    // Blanks around the password and a second line: what reaches the login has to be "s3cret
    // pass", with the blanks gone and "second line" ignored.
    const std::string file = password_file(dir, std::string("  ") + kPassword + " \nsecond line\n");
    struct Case {
        const char* name;
        GivenAnswers given;
        std::string input;
        std::string first_line;  // what standard output begins with
        // Whether the run waits for Enter at the end. It does when it still had to ask for a name.
        // Once domain, template and user are given it counts as unattended, even if the password
        // comes from standard input, and that password is read without a prompt.
        bool closing_prompt;
    };
    // The inputs hold just what the given answers leave open. The two attended rows end in an
    // extra empty line for the closing prompt; the unattended rows have none.
    const Case cases[] = {
        {"all four, the password from a file", all_given(file), "", "Successfully connected", false},
        {"three, the password from standard input", all_given(), std::string(kPassword) + "\n", "Successfully connected",
         false},
        {"the domain alone", {"vps_1", std::nullopt, std::nullopt, std::nullopt},
         std::string("vps_1.qcow2\nalice\n") + kPassword + "\n\n",
         "请输入克隆模板的名字: [例如 vps_123.qcow2]: 请输入 FTP 用户名: [例如 xxx]: 请输入 FTP 密码: [例如 xxx]: ", true},
        {"the password file alone", {std::nullopt, std::nullopt, std::nullopt, file}, "vps_1\nvps_1.qcow2\nalice\n\n",
         "请输入虚拟机的名字: [例如 vps_123]:请输入克隆模板的名字: [例如 vps_123.qcow2]: 请输入 FTP 用户名: [例如 xxx]: Successfully",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOperations ops;
        const RunResult r = run(ops, c.input, {.answers = c.given, .check_only = false, .observer = nullptr});
        EXPECT_EQ(r.status, 0) << r.out;
        // Searching backwards from position 0 can match at the start only, so this asks whether
        // the output begins with the text. A prompt for an answer that was already given would
        // stand in front and fail it.
        EXPECT_EQ(r.out.rfind(c.first_line, 0), 0u) << r.out;
        EXPECT_EQ(r.lines.back() == "Upload complete. Press Enter to exit...", c.closing_prompt) << r.lines.back();
        EXPECT_EQ(ops.calls.at(1), std::string("connect alice ") + kPassword) << "trimmed, and its first line only";
        EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    }
}

TEST(CloneRun, GivenAnswersThatCannotBeUsedStopBeforeAnythingIsDone) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "a directory");
    const std::string too_large = dir / "too-large";
    // One byte above the constant, while the expected message names 1024 bytes; the two have to
    // change together.
    test::write_file(too_large, std::string(kMaxPasswordFileBytes + 1, 'x'));
    struct Case {
        const char* name;
        GivenAnswers given;
        std::string red_line;
    };
    // The given domain that is no text is refused before the open answers are asked for: standard
    // input is empty here, and the message is still the one about the encoding. The password with
    // a NUL is built with its length of 6, since the bare literal would end after "pa".
    const Case cases[] = {
        {"no such file", all_given(dir / "absent"), "FTP 密码文件 " + (dir / "absent") + " 不存在，退出程序。"},
        {"a directory", all_given(dir / "a directory"),
         "FTP 密码文件 " + (dir / "a directory") + " 不是普通文件，退出程序。"},
        {"too large", all_given(too_large), "FTP 密码文件 " + too_large + " 超过 1024 字节，退出程序。"},
        {"a NUL in the password", all_given(password_file(dir, std::string("pa\0ss\n", 6))),
         "输入中含有空字符 (NUL)，退出程序。"},
        {"a domain that is no text", {"vps\xff", std::nullopt, std::nullopt, std::nullopt},
         "输入不是终端字符编码的有效文字，退出程序。"},
        {"no password on standard input", all_given(), "输入已结束，退出程序。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOperations ops;
        const RunResult r = run(ops, "", {.answers = c.given, .check_only = false, .observer = nullptr});
        EXPECT_EQ(r.status, 1);
        // The line is compared whole and not by its ending, so no prompt may stand before the
        // message in these cases.
        EXPECT_EQ(r.lines.back(), red(c.red_line));
        EXPECT_TRUE(ops.calls.empty());
    }
}

TEST(CloneRun, APasswordFileOthersCanReadIsWarnedOfAndUsed) {
    test::TempDir dir;
    const std::string file = password_file(dir, kPassword, 0644);
    FakeOperations ops;
    const RunResult r = run(ops, "", {.answers = all_given(file), .check_only = false, .observer = nullptr});
    EXPECT_EQ(r.status, 0);
    // The warning comes before the login message on standard output. The file is still used, so an
    // unattended run with a readable password file succeeds and does not stop to ask.
    EXPECT_EQ(r.lines.front(), "警告：FTP 密码文件 " + file + " 可被其他用户读取，请运行：chmod 600 " + file);
    EXPECT_EQ(ops.calls.at(1), std::string("connect alice ") + kPassword);
}

TEST(CloneRun, UnattendedRefusedLoginEndsWithoutWaiting) {
    FakeOperations ops;
    ops.connect_failure = "Login Faild";
    const RunResult r = run(ops, std::string(kPassword) + "\n", {.answers = all_given(), .check_only = false, .observer = nullptr});
    EXPECT_EQ(r.status, 1);
    // The complete output is one line: no prompts, because the three names were given, and no
    // "Press Enter to exit.", because nobody is there to press it.
    EXPECT_EQ(r.out, "Failed to connect or login: Login Faild\n");
}

// Tells whether a call of that kind was made, whatever its arguments. The callers end the prefix
// with a blank, so the operation's whole name has to match.
bool called(const FakeOperations& ops, const std::string& prefix) {
    return std::any_of(ops.calls.begin(), ops.calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

TEST(CloneRun, CheckStopsBeforeTheShutdownWithTheRunsOwnStops) {
    for (const bool download_first : {false, true}) {
        SCOPED_TRACE(download_first ? "download first" : "ten steps");
        FakeOperations ops;
        const RunResult r = run(ops, kAnswers, {.answers = {}, .check_only = true, .observer = nullptr}, download_first);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.lines.back(), green("检查完成：可以用模板 vps_1.qcow2 重装虚拟机 vps_1，虚拟机及其文件未被改动。"));
        EXPECT_TRUE(called(ops, "link ")) << "the service is still asked for the link";
        EXPECT_TRUE(called(ops, "probe "));
        // Just the order that downloads first has this call. It checks beforehand that the
        // finished download can take the disk's place, so the check has to make it as well.
        EXPECT_EQ(called(ops, "staging "), download_first) << "what the staged order checks before its download";
        // The operations that change the domain or its files. One added to the run belongs in this
        // list too, or a check that performs it would go unnoticed.
        for (const char* acting : {"stop ", "rename ", "download ", "swap ", "start ", "finish "})
            EXPECT_FALSE(called(ops, acting)) << acting;
    }
    // A stop the check finds is the real run's own, line and status.
    const std::vector<std::function<void(FakeOperations&)>> stops = {
        [](FakeOperations& o) { o.set_aside_taken = true; },
        [](FakeOperations& o) { o.link_reply = fail("503"); },
        [](FakeOperations& o) { o.probe_failure = "550 No such file"; },
    };
    for (const auto& stop : stops) {
        // Two fakes with the same fault, because a fake keeps the calls of its run. The check and
        // the real run must then end in the same line with the same status, so that a check that
        // passes says something about the run to come.
        FakeOperations checked, real;
        stop(checked);
        stop(real);
        const RunResult c = run(checked, kAnswers, {.answers = {}, .check_only = true, .observer = nullptr});
        const RunResult r = run(real);
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(c.lines.back(), r.lines.back());
    }
    // The failure is reported by "staging", so it needs the order that downloads first. It stops
    // the check with status 1 although nothing would have been changed yet.
    FakeOperations staging;
    staging.staging_failure = "x.old exists";
    const RunResult s = run(staging, kAnswers, {.answers = {}, .check_only = true, .observer = nullptr}, true);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.lines.back(), red("无法在下载后替换磁盘文件：x.old exists，退出程序。"));
}

// Reads a record with one JSON document per line. A line that is not complete JSON makes the
// parser throw and fails the test. A file that cannot be opened gives an empty list, so callers
// check the number of lines before they use the first or last.
std::vector<nlohmann::json> record_lines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST(CloneRunRecord, EachWayARunEndsIsAccountedFor) {
    const nlohmann::json null = nullptr;
    struct Case {
        const char* name;
        std::function<void(FakeOperations&)> setup;
        bool download_first, check_only;
        int status;
        std::string result;
        // Either may be null. A reason is there when the run failed. A downtime is there when the
        // domain was shut down and came back, so a run that leaves the domain down has none, and
        // neither has a check.
        nlohmann::json reason, downtime;
        // The steps' names in the order they ended, and which of them failed.
        std::vector<std::string> steps;
        // A failed step is also among the steps that ended, so its name stands in both lists.
        std::vector<std::string> failed;
    };
    // The two orders hold the same ten names. When the download comes first, the disk is looked up
    // before it, and the shutdown and the set-aside move behind the comparison, which keeps the
    // downtime short.
    const std::vector<std::string> ten = {"expected_md5", "shutdown", "disk_lookup", "set_aside", "download",
                                          "md5",          "compare",  "start",       "liveness",  "reminder"};
    const std::vector<std::string> first = {"expected_md5", "disk_lookup", "download", "md5",      "compare",
                                            "shutdown",     "set_aside",   "start",    "liveness", "reminder"};
    // A run that stops early has the beginning of its order as steps. Comparison is the seventh of
    // the ten steps but the fifth when the download comes first, hence the 7 and the 5. The same
    // wrong checksum is "failed_with_domain_down" in one order and "stopped_before_shutdown" in
    // the other. A leftover image counts against "expected_md5", since the checks before the
    // shutdown belong to that step.
    const Case cases[] = {
        // The run's clock moves only in the 30 s pause, which lies between the shutdown and the
        // start in the ten steps and before the shutdown when the download comes first.
        {"ten steps", [](FakeOperations&) {}, false, false, 0, "reimaged", null, 30.0, ten, {}},
        {"download first", [](FakeOperations&) {}, true, false, 0, "reimaged", null, 0.0, first, {}},
        {"checked", [](FakeOperations&) {}, false, true, 0, "checked", null, null, {"expected_md5"}, {}},
        {"a leftover set-aside image", [](FakeOperations& o) { o.set_aside_taken = true; }, false, false, 1,
         "stopped_before_shutdown", "磁盘路径 /var/lib/libvirt/images/vps_1.qcow2 上的文件不是未完成的下载，而 "
         "/var/lib/libvirt/images/vps_1.qcow2.old 已存在：前者可能是虚拟机正在使用的磁盘映像。如果 "
         "/var/lib/libvirt/images/vps_1.qcow2.old 是上次重装留下的原始磁盘文件，请删除它后重新运行；如果要回到它，请运行 "
         "vm-reimage --restore vps_1。退出程序。", null, {"expected_md5"}, {"expected_md5"}},
        {"a mismatch after the shutdown", [](FakeOperations& o) { o.file_md5 = std::string(32, 'f'); }, false, false, 1,
         "failed_with_domain_down", "模板文件的 MD5 值不一致，下载失败！", null,
         {ten.begin(), ten.begin() + 7}, {"compare"}},
        {"a mismatch before it", [](FakeOperations& o) { o.file_md5 = std::string(32, 'f'); }, true, false, 1,
         "stopped_before_shutdown", "模板文件的 MD5 值不一致，下载失败！", null, {first.begin(), first.begin() + 5},
         {"compare"}},
        {"a domain that did not start", [](FakeOperations& o) { o.start_failure = "no memory"; }, false, false, 1,
         "domain_not_started",
         "虚拟机 vps_1 未能启动：no memory。请查明原因后再启动它，或运行 vm-reimage --restore vps_1 回到原始磁盘文件，退出程序。",
         null, ten, {"start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir / "run.jsonl";
        test::FakeClock clock;
        // The record is opened as ten_steps in each case, although some runs are checks or
        // download first. The mode expected in the start event further down therefore has to come
        // from the run itself.
        auto record = RunRecord::open(path, "9.9.9", RunRecord::Mode::ten_steps, clock);
        ASSERT_TRUE(record) << record.error().message;
        FakeOperations ops;
        c.setup(ops);
        // The record is passed twice: as the observer that is told of the steps, and as the record
        // the console is tied to. The clock is the one it was opened with.
        const RunResult r = run(ops, kAnswers, {.answers = {}, .check_only = c.check_only, .observer = record->get()},
                                c.download_first, record->get(), &clock);
        ASSERT_EQ(r.status, c.status) << r.out;
        // Finishing the record belongs to the caller, not to run_clone, and has to come before the
        // file is read, because the end event needs the exit status.
        ASSERT_TRUE((*record)->finish(r.status));

        const auto lines = record_lines(path);
        ASSERT_GE(lines.size(), 2u);
        for (const auto& line : lines) {
            EXPECT_EQ(line["schema"], 1) << line;
            EXPECT_EQ(line.dump().find(kPassword), std::string::npos);
        }
        const auto& start = lines.front();
        EXPECT_EQ(start["event"], "start");
        EXPECT_EQ(start["version"], "9.9.9");
        EXPECT_EQ(start["domain"], "vps_1");
        EXPECT_EQ(start["template"], "vps_1.qcow2");
        EXPECT_EQ(start["mode"], c.check_only ? "check" : c.download_first ? "download_first" : "ten_steps");
        // The fake clock starts at 1000000 s after the epoch: 11 days are 950400 s, and the
        // remaining 49600 s are 13:46:40. The start event is dated before the 30 s pause moves the
        // clock.
        EXPECT_EQ(start["time"], "1970-01-12T13:46:40Z") << "the run's clock, in UTC";

        std::vector<std::string> steps, failed;
        int number = 0, downloads = 0;
        for (const auto& line : lines) {
            if (line["event"] == "download") {
                ++downloads;
                EXPECT_EQ(line["attempts"], 1);
                EXPECT_EQ(line["resumed_from"], 0);
                EXPECT_TRUE(line.contains("bytes") && line.contains("seconds"));
            }
            if (line["event"] != "step") continue;
            // Steps are numbered from 1 in the order they ended, without gaps, and not by the
            // number in the banners. When the download comes first, "disk_lookup" is therefore
            // step 2.
            EXPECT_EQ(line["step"], ++number);
            steps.push_back(line["name"]);
            if (!line["ok"].get<bool>()) failed.push_back(line["name"]);
            EXPECT_TRUE(line["seconds"].is_number());
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(failed, c.failed);
        // A download event belongs to each download step, so a run that stopped before the
        // download must have none.
        EXPECT_EQ(downloads, std::count(c.steps.begin(), c.steps.end(), "download"));

        const auto& end = lines.back();
        EXPECT_EQ(end["event"], "end");
        EXPECT_EQ(end["exit_status"], c.status);
        EXPECT_EQ(end["result"], c.result);
        // The reason is the text of the red line without its colour codes, so it can be compared
        // with the plain string.
        EXPECT_EQ(end["reason"], c.reason);
        EXPECT_EQ(end["downtime_seconds"], c.downtime);
        // This is the template's checksum as the service gave it, not that of the downloaded file:
        // it is the same in the rows where the file's checksum is 32 times "f".
        EXPECT_EQ(end["md5"], kMd5);
    }
}

TEST(CloneRunRecord, TheFileIsAppendedToAndOnlyARegularFileIsTaken) {
    test::TempDir dir;
    test::FakeClock clock;
    const std::string path = dir / "run.jsonl";
    // The second round opens the file the first one left. Each round adds a start and an end,
    // which makes the four lines expected below; a record that replaced the file would leave two.
    for (int i = 0; i < 2; ++i) {
        auto record = RunRecord::open(path, "1", RunRecord::Mode::ten_steps, clock);
        ASSERT_TRUE(record);
        // Stopped before its answers were in: the start line says nothing of them.
        ASSERT_TRUE((*record)->finish(1));
    }
    const auto lines = record_lines(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["domain"], nullptr);
    EXPECT_EQ(lines[3]["result"], "stopped_before_shutdown");
    // The record names domains and templates, so the file is created for its owner alone.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));

    // The link points to a regular file that would be accepted under its own name, so the refusal
    // is about the link itself.
    std::filesystem::create_symlink(path, dir / "link");
    // Opening a fifo for writing normally waits for a reader, and none comes here. The refusal has
    // to arrive without that wait, or the test would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const auto& [name, refusal] : {std::pair{"link", "is a symbolic link"}, std::pair{"fifo", "is not a regular file"},
                                        std::pair{".", "cannot be opened: Is a directory"}}) {
        const auto refused = RunRecord::open(dir / name, "1", RunRecord::Mode::ten_steps, clock);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().message, refusal);
    }
}

TEST(CloneRunRecord, AWriteThatFailsIsReportedAtTheEndAndTheRunGoesOn) {
    test::SmallDisk disk("64k");
    if (!disk.mounted()) GTEST_SKIP() << "needs root for a tmpfs of its own";
    test::FakeClock clock;
    // The record is opened while there is still room, so that the writing fails and not the
    // opening.
    auto record = RunRecord::open(disk.mount_point() + "/run.jsonl", "1", RunRecord::Mode::ten_steps, clock);
    ASSERT_TRUE(record);
    {
        std::ofstream filler(disk.mount_point() + "/filler");
        const std::string block(4096, 'x');
        // The flush after each block brings a full disk to light at once; without it the data
        // would sit in the stream's buffer. On 64 KiB the loop ends after at most 16 blocks of
        // 4096 bytes. The braces around it close the filler, which keeps its space.
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    FakeOperations ops;
    const RunResult r = run(ops, kAnswers, {.answers = {}, .check_only = false, .observer = record->get()}, false,
                            record->get(), &clock);
    EXPECT_EQ(r.status, 0) << "the re-image does not depend on its record";
    // The lost writes do not disturb the run while it works; finish is where the caller learns
    // that the record is incomplete and why.
    const auto finished = (*record)->finish(r.status);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "cannot be written: No space left on device");
}

}  // namespace
}  // namespace vmr
