// The run sequence against fake operations: the order of the steps, every line the driver
// writes, and each way a run can end.
#include <algorithm>

#include <gtest/gtest.h>

#include "run/clone_run.hpp"
#include "support/console_capture.hpp"
#include "support/fake_operations.hpp"
#include "support/fake_clock.hpp"

namespace vmr {
namespace {

using test::green;
using test::red;

using test::FakeOperations;
using test::kMd5;

// The inner space matters: trimming an answer may take spaces from its ends but must leave this
// one, or the connect, probe and download calls compared below would differ.
constexpr const char* kPassword = "s3cret pass";

// What one run left behind, copied out so that it outlives the capture and the clock. The status
// starts at -1, a value no test here expects, so a result that was never filled in cannot pass for
// a success or a stop.
struct RunResult {
    int status = -1;
    std::vector<std::string> lines;
    std::string out;
    std::string err;
    std::vector<int> sleeps;
};

// Four answers, one to a line, and then an empty line: the Enter that the closing prompt waits
// for. Without that fifth line the input ends at the prompt and the status is 1 instead of 0.
const std::string kAnswers = std::string("vps_1\nvps_1.qcow2\nalice\n") + kPassword + "\n\n";

// Runs the whole sequence once with settings, console and clock of its own, so no state passes
// from one run to the next. The operations belong to the caller, who sets their replies beforehand
// and reads the recorded calls afterwards.
RunResult run(FakeOperations& ops, const std::string& input = kAnswers) {
    RunSettings settings;
    settings.ftp_server = "ftp.example.test";
    test::ConsoleCapture capture(input);
    test::FakeClock clock;
    RunResult result;
    // The clock handed in is the fake one, so a pause shows up in its list of sleeps, where the
    // tests can compare it.
    result.status = run_clone(settings, capture.console, ops, clock);
    result.lines = capture.lines();
    result.out = capture.stdout_text();
    result.err = capture.stderr_text();
    result.sleeps = clock.sleeps;
    return result;
}

// The input is not echoed, so no line break follows an answer: all four prompts and the first
// message after them form a single captured line. The first prompt ends in a colon without a
// space, and the comparison is exact.
const std::string kPrompts =
    "请输入虚拟机的名字: [例如 vps_123]:请输入克隆模板的名字: [例如 vps_123.qcow2]: "
    "请输入 FTP 用户名: [例如 xxx]: 请输入 FTP 密码: [例如 xxx]: ";

// The reference for a run in which nothing goes wrong. Lines and calls are compared as whole
// lists, so an added, missing or moved entry fails as surely as a changed one.
TEST(CloneRun, FullRunWritesEveryLineInOrderAndEndsWithZero) {
    FakeOperations ops;
    const RunResult r = run(ops);

    EXPECT_EQ(r.status, 0);
    // Other tests pick lines from this sequence by index, counted from 0: 2 is the checksum, 3 the
    // link, 8 the renamed disk, 17 the MAC address and 18 the closing reminder. A line added or
    // removed here shifts those indexes too.
    const std::vector<std::string> expected = {
        kPrompts + "Successfully connected and logged into the FTP server.",
        green("1. 获取模板文件的 MD5 值, [1/10]"),
        green(std::string("模板 vps_1.qcow2 的 MD5 值为：") + kMd5),
        green("软链接创建成功，软链接文件名为：ln-vps-tmpl-vps_1.qcow2"),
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
    EXPECT_EQ(r.lines, expected);
    EXPECT_EQ(r.err, "");
    // Exactly one pause, of 30 seconds; a second one, or one of another length, would make the
    // lists differ.
    EXPECT_EQ(r.sleeps, std::vector<int>{30});

    // The order carries the guarantees: the lock comes before any connection, the probe proves the
    // download possible before the domain is stopped, and the image is finished before the domain
    // starts. No room call appears, because the fake's default reply leads to none.
    const std::vector<std::string> calls = {
        "lock vps_1",
        std::string("connect alice ") + kPassword,
        "quit",
        "submit vps_1.qcow2",
        "check vps_1.qcow2",
        "link vps_1.qcow2",
        std::string("probe alice ") + kPassword + " ln-vps-tmpl-vps_1.qcow2 " + kMd5,
        "stop vps_1",
        "locate vps_1",
        "rename /var/lib/libvirt/images/vps_1.qcow2",
        std::string("download alice ") + kPassword + " ln-vps-tmpl-vps_1.qcow2 /var/lib/libvirt/images/vps_1.qcow2 " +
            kMd5,
        "md5 /var/lib/libvirt/images/vps_1.qcow2",
        "finish /var/lib/libvirt/images/vps_1.qcow2",
        "start vps_1",
        "macs vps_1",
        "arp 1 5 10",
    };
    EXPECT_EQ(ops.calls, calls);
}

// Tabs, ordinary spaces and the ideographic space U+3000 surround the answers. The password
// arrives with two spaces before it and one after; the connect call must hold it without them but
// with its inner space.
TEST(CloneRun, AnswersAreTrimmedOfUnicodeSpaceAndThePasswordIsNeverShown) {
    FakeOperations ops;
    const RunResult r = run(ops, " \tvps_1\u3000\n\u3000vps_1.qcow2 \n alice\t\n  " + std::string(kPassword) + " \n\n");
    EXPECT_EQ(r.status, 0);
    // Index 1, because the lock is call 0.
    EXPECT_EQ(ops.calls.at(1), std::string("connect alice ") + kPassword);
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    EXPECT_EQ(r.err.find(kPassword), std::string::npos);
}

// The empty last line of the default answers serves here as the Enter that ends the run. The
// failure text goes into the message unchanged, and the status is 1 although Enter was given.
TEST(CloneRun, RefusedLoginEndsAfterEnterWithNothingElseDone) {
    for (const std::string failure : {"Login Faild", "Connect Failed"}) {
        FakeOperations ops;
        ops.connect_failure = failure;
        const RunResult r = run(ops);
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> expected = {kPrompts + "Failed to connect or login: " + failure,
                                                   "Press Enter to exit."};
        EXPECT_EQ(r.lines, expected);
        // The lock is already held when the login is tried, so it is in the list; there is no quit
        // after a login that failed.
        EXPECT_EQ(ops.calls, (std::vector<std::string>{"lock vps_1", std::string("connect alice ") + kPassword}))
            << "no service request and no host action after a failed probe";
    }
}

// The inputs stop after no answer, one answer and three. The empty call list shows that even the
// lock waits until all four answers are in.
TEST(CloneRun, InputEndingBeforeAnAnswerStopsWithoutActing) {
    for (const std::string input : {"", "vps_1\n", "vps_1\nt.qcow2\nalice\n"}) {
        FakeOperations ops;
        const RunResult r = run(ops, input);
        EXPECT_EQ(r.status, 1) << input;
        EXPECT_TRUE(ops.calls.empty()) << input;
        // Only the tail is compared: the message follows the prompts on the same line, and how
        // many prompts stand there depends on where the input ended.
        EXPECT_EQ(r.lines.back().substr(r.lines.back().size() - red("输入已结束，退出程序。").size()),
                  red("输入已结束，退出程序。"));
    }
    // Four answers and no fifth line, so both runs below get past the questions and meet the end
    // of the input at a prompt for Enter.
    FakeOperations refused;
    refused.connect_failure = "Login Faild";
    EXPECT_EQ(run(refused, "a\nb\nc\nd\n").status, 1) << "input ended at the Enter prompt";
    // Nothing fails in this run, yet the status is 1: the end of input at the closing prompt
    // counts as a stop, not as an Enter.
    FakeOperations ok;
    const RunResult no_enter = run(ok, "a\nb\nc\nd\n");
    EXPECT_EQ(no_enter.status, 1) << "input ended at the closing prompt";
}

// An answer that holds a NUL would act on its first part while the banners show the whole; an
// answer beyond any real name or password is a mistake. Either stops the run before the probe.
TEST(CloneRun, RefusedAnswerStopsBeforeAnythingIsDone) {
    // The length has to be given: built from the literal alone, the string would end at its first
    // NUL and be empty, and the cases below would hold no NUL at all.
    const std::string nul("\0", 1);
    const std::string has_nul = red("输入中含有空字符 (NUL)，退出程序。");
    const std::string too_long = red("输入过长（超过 4096 字节），退出程序。");
    // One byte over the bound, so a check that is off by even one lets it through and fails the
    // test.
    const std::string huge(kMaxAnswerBytes + 1, 'v');
    // The NUL is placed in each of the four answers in turn, the excess length in the first and
    // the last. The remaining answers still follow, so a stop cannot be put down to input that ran
    // out.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rt" + nul + "evil\nt\nalice\npw\n\n", has_nul},
        {"vps_1\nt" + nul + "\nalice\npw\n\n", has_nul},
        {"vps_1\nt\nal" + nul + "\npw\n\n", has_nul},
        {"vps_1\nt\nalice\npw" + nul + "x\n\n", has_nul},
        {huge + "\nt\nalice\npw\n\n", too_long},
        {"vps_1\nt\nalice\n" + huge + "\n\n", too_long},
    };
    for (const auto& [input, last_line] : cases) {
        FakeOperations ops;
        const RunResult r = run(ops, input);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(ops.calls.empty()) << "not even the login probe";
        // The prompts contain no escape character and the coloured message begins with one, so
        // cutting at the first escape leaves the message alone, whichever answer was refused.
        EXPECT_EQ(r.lines.back().substr(r.lines.back().find("\x1b")), last_line);
    }
}

// The login has already succeeded by then, so a failed goodbye costs only a line on the error
// stream, uncoloured, and the status stays 0.
TEST(CloneRun, QuitFailureIsReportedAndTheRunGoesOn) {
    FakeOperations ops;
    ops.quit_failure = "421 Service closing";
    const RunResult r = run(ops);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "QUIT failed: 421 Service closing\n");
}

// Every step-1 outcome that is no usable checksum ends after step 1's lines with status 1, the
// domain untouched: step 7 could never pass.
TEST(CloneRun, ChecksumOutcomesOfStepOne) {
    // An empty optional is no reply at all; a Json null is a reply whose content is null. Both
    // must end the same way.
    struct Case {
        const char* name;
        std::optional<Json> reply;
        std::string step1_line;
    };
    // Two kinds of outcome: where the reply has no md5 member, the line is the red failure; where
    // it has one that is not text, the value is shown in green, null as None and the list as
    // ['a']. Both then stop for want of a checksum.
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
        ops.check_reply = c.reply;
        const RunResult r = run(ops);
        EXPECT_EQ(r.status, 1) << c.name;
        const std::vector<std::string> expected = {
            kPrompts + "Successfully connected and logged into the FTP server.",
            green("1. 获取模板文件的 MD5 值, [1/10]"),
            c.step1_line,
            green("软链接创建成功，软链接文件名为：ln-vps-tmpl-vps_1.qcow2"),
            red("没有模板 vps_1.qcow2 的 MD5 值，无法校验下载的文件，退出程序。"),
        };
        EXPECT_EQ(r.lines, expected) << c.name;
        // The link is still requested and reported after a bad checksum; the refusal comes after
        // it and before the stop call.
        EXPECT_EQ(ops.calls.back(), "link vps_1.qcow2") << c.name << ": the domain is not touched";
    }
}

// Escaping applies to the value, not to the line: the colour codes that green() adds stay real,
// while an escape character within the checksum turns into the four characters \x1b.
TEST(CloneRun, ChecksumTextIsShownWithItsControlsVisible) {
    FakeOperations ops;
    ops.check_reply = Json{{"md5", "\x1b[2J\x1b]0;t\x07\u202e\u2066"}};
    const RunResult r = run(ops);
    EXPECT_EQ(r.lines.at(2), green("模板 vps_1.qcow2 的 MD5 值为：\\x1b[2J\\x1b]0;t\\x07\\u202e\\u2066"));
}

// Upper-case digits are not among the outcomes that end step 1: the run goes on through the
// download and stops only when the two texts are compared.
TEST(CloneRun, ChecksumInAnotherCaseFailsAtStepSeven) {
    FakeOperations ops;
    ops.check_reply = Json{{"md5", "0123456789ABCDEF0123456789ABCDEF"}};
    const RunResult r = run(ops);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines.at(2), green("模板 vps_1.qcow2 的 MD5 值为：0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_EQ(r.lines.back(), red("退出程序。"));
    // Not started; and the download is marked so that the next run fetches it anew.
    EXPECT_EQ(ops.calls.back(), "reject /var/lib/libvirt/images/vps_1.qcow2");
}

// The download asks for the file by a name sent in ISO 8859-1: a name that cannot be is found
// before the domain is taken down.
TEST(CloneRun, TemplateNameTheFtpConnectionCannotCarryStopsBeforeStepTwo) {
    // Three ways to be unsendable: Chinese characters, U+0100, which is the first code point past
    // the end of ISO 8859-1 at U+00FF, and a byte that is not valid UTF-8.
    for (const std::string name : {"模板.qcow2", "vps_\u0100.qcow2", "bad\xff.qcow2"}) {
        FakeOperations ops;
        const RunResult r = run(ops, "vps_1\n" + name + "\nalice\npw\n\n");
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.lines.back(), red("文件名 ln-vps-tmpl-" + name + " 无法以 ISO 8859-1 编码在 FTP 连接上发送，退出程序。"))
            << name;
        EXPECT_EQ(ops.calls.back(), "link " + name) << name;
    }
    // The letter é is two bytes in UTF-8 but the code point U+00E9, which fits in one ISO 8859-1
    // byte, so this run goes through to the end.
    FakeOperations latin1;
    EXPECT_EQ(run(latin1, "vps_1\nvps_é.qcow2\nalice\npw\n\n").status, 0) << "ISO 8859-1 letters are carried";
    // Only the part after the last "/" is ever sent.
    FakeOperations in_directory;
    EXPECT_EQ(run(in_directory, "vps_1\n模板/a.qcow2\nalice\npw\n\n").status, 0);
}

// Each early stop: its last line, its status, and the last operation that was allowed to run.
TEST(CloneRun, EarlyStops) {
    // Each setup changes the fake before the run starts. A plain function pointer is enough
    // because the lambdas capture nothing.
    struct Case {
        const char* name;
        void (*setup)(FakeOperations&);
        std::string last_line;
        std::string last_call;
    };
    // The cases follow the order of the run. Where the download session itself fails, the last
    // line is still the banner of step 5, so no further message is expected after it. A missing
    // checksum of the downloaded file ends in reject, as a mismatch does.
    const std::vector<Case> cases = {
        {"domain locked by another run", [](FakeOperations& o) { o.lock_failure = "另一次运行（pid 42）正在处理该虚拟机"; },
         red("无法锁定虚拟机 vps_1：另一次运行（pid 42）正在处理该虚拟机，退出程序。"), "lock vps_1"},
        {"link not made", [](FakeOperations& o) { o.link_reply.reset(); },
         red("软链接 ln-vps-tmpl-vps_1.qcow2 未能创建，无法下载模板文件，退出程序。"), "link vps_1.qcow2"},
        {"too little room",
         [](FakeOperations& o) {
             // The size is needed for the room check to be made at all. The message then reports
             // the shortage, 1000 bytes free and 4000 more needed, and not the 5000 of the reply.
             o.check_reply = Json{{"md5", kMd5}, {"size", 5000}};
             o.shortage = RoomShortage{"/var/lib/libvirt/images", 1000, 4000};
         },
         red("磁盘空间不足：/var/lib/libvirt/images 所在的文件系统只有 1000 字节可用，下载模板还需要 4000 字节，退出程序。"),
         "room vps_1 /ftp-download/ln-vps-tmpl-vps_1.qcow2 5000"},
        {"the download cannot be had",
         [](FakeOperations& o) { o.probe_failure = "521 Data connections must be encrypted\x1b[2J"; },
         red("无法从 FTP 服务器下载 ln-vps-tmpl-vps_1.qcow2：521 Data connections must be encrypted\\x1b[2J，退出程序。"),
         std::string("probe alice ") + kPassword + " ln-vps-tmpl-vps_1.qcow2 " + kMd5},
        {"domain not confirmed stopped", [](FakeOperations& o) { o.stopped = false; },
         red("无法确认虚拟机 vps_1 已关闭，退出程序。"), "stop vps_1"},
        {"no disk path", [](FakeOperations& o) { o.disk.reset(); }, red("未找到虚拟机 vps_1 的 vda 磁盘文件，退出程序。"),
         "locate vps_1"},
        {"rename failed", [](FakeOperations& o) { o.set_aside = fail("Permission denied"); },
         red("重命名磁盘文件失败: Permission denied，退出程序。"), "rename /var/lib/libvirt/images/vps_1.qcow2"},
        {"download session failed", [](FakeOperations& o) { o.download_exits = true; },
         green("5. 下载模板文件 vps_1.qcow2, [5/10]"),
         std::string("download alice ") + kPassword +
             " ln-vps-tmpl-vps_1.qcow2 /var/lib/libvirt/images/vps_1.qcow2 " + kMd5},
        {"checksum missing", [](FakeOperations& o) { o.file_md5.reset(); }, red("退出程序。"),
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
        // Any operation run after the stop would take the last place in the list, so this one
        // comparison shows that nothing followed.
        EXPECT_EQ(ops.calls.back(), c.last_call) << c.name;
    }
}

// The room check runs only where the service gave a usable size, and a roomy disk lets the run on.
TEST(CloneRun, RoomIsCheckedOnlyAgainstASizeTheServiceGave) {
    const std::string room_call = "room vps_1 /ftp-download/ln-vps-tmpl-vps_1.qcow2 ";
    // Usable means a whole number that is not negative: 0 is still checked, and 123456789012 would
    // not survive a 32-bit type. A size that is missing, negative, text or a fraction skips the
    // check without stopping the run.
    const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
        {Json{{"md5", kMd5}, {"size", 123456789012}}, room_call + "123456789012"},
        {Json{{"md5", kMd5}, {"size", 0}}, room_call + "0"},
        {Json{{"md5", kMd5}}, std::nullopt},
        {Json{{"md5", kMd5}, {"size", -1}}, std::nullopt},
        {Json{{"md5", kMd5}, {"size", "12"}}, std::nullopt},
        {Json{{"md5", kMd5}, {"size", 1.5}}, std::nullopt},
    };
    for (const auto& [reply, call] : cases) {
        FakeOperations ops;
        ops.check_reply = reply;
        EXPECT_EQ(run(ops).status, 0) << reply.dump();
        const auto asked = std::find_if(ops.calls.begin(), ops.calls.end(),
                                        [](const std::string& c) { return c.starts_with("room "); });
        // A run without a room call becomes an empty optional, so one comparison covers both kinds
        // of case: for size 0 the text ending in 0, for size -1 nothing on either side.
        EXPECT_EQ(asked == ops.calls.end() ? std::nullopt : std::optional(*asked), call) << reply.dump();
    }
}

// An empty set-aside is a success that found nothing to rename, unlike the error in the early
// stops, which ends the run. Missing values are shown as None and the later steps still go ahead.
TEST(CloneRun, NothingSetAsideAndNoMacFoundStillEndWithZero) {
    FakeOperations ops;
    ops.set_aside = std::nullopt;
    ops.macs.clear();
    ops.online.reset();
    const RunResult r = run(ops);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines.at(8), green("虚拟机 vps_1 的原始磁盘文件重命名为：None"));
    EXPECT_EQ(r.lines.at(17), green("虚拟机 vps_1 的 MAC 地址为：None"));
    EXPECT_EQ(r.lines.at(18), red("10. 请手动删除虚拟机 vps_1 的原始磁盘文件 None, [10/10]"));
    EXPECT_EQ(r.sleeps, std::vector<int>{30}) << "the pause follows the set-aside whatever it did";
}

// An empty line is an answer, unlike the end of the input: the run accepts it as the template name
// and goes on to make the link.
TEST(CloneRun, EmptyTemplateNameGivesThePrefixAloneAsLinkName) {
    FakeOperations ops;
    const RunResult r = run(ops, "vps_1\n\nalice\npw\n\n");
    EXPECT_EQ(r.lines.at(3), green("软链接创建成功，软链接文件名为：ln-vps-tmpl-"));
}

}  // namespace
}  // namespace vmr
