// Whole runs of the tool, in this process and through the operations it really uses, against peers
// on loopback that fail on cue: the FTPS control and data connections, the service, a disk that
// fills up and the libvirt daemon. Whatever fails, the run must end with its decided status and
// lines, keep the set-aside image intact, and never append to an image that is not a partial
// download; a rerun once the fault is gone must complete the image.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_md5.hpp"
#include "host/image_swap.hpp"
#include "peers/libvirt_test_node.hpp"
#include "peers/libvirtd_suite.hpp"
#include "peers/proftpd.hpp"
#include "peers/scripted_ftps.hpp"
#include "run/clone_run.hpp"
#include "run/real_operations.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"
#include "support/wait.hpp"
#include "transfer/partial_mark.hpp"
#include "transfer/service_client.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using test::green;
using test::red;
using test::ScriptedConnection;
using test::ScriptedFtps;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Lines = std::vector<std::string>;
using test::random_bytes;

constexpr const char* kVm = "vps_1";
constexpr const char* kTemplate = "vps_1.qcow2";
const std::string kLink = std::string("ln-vps-tmpl-") + kTemplate;
constexpr const char* kFtpPassword = "ftp pass";
constexpr const char* kEndPrompt = "Upload complete. Press Enter to exit...";


std::string md5_of(const std::string& data) {
    test::TempDir dir;
    test::write_file(dir / "data", data);
    return calculate_md5(dir / "data").value();
}

bool has_line_starting(const Lines& lines, const std::string& start) {
    for (const auto& line : lines)
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// The FTPS server: serves the link file, resumes at REST, and fails where the test says.

struct FtpFault {
    int connection = 0;  // 1: the login probe's, 2: the download probe's, 3: the download's; 0: none
    std::string verb;    // the control connection is closed, unanswered, when this command arrives
};

class FtpPeer {
public:
    explicit FtpPeer(std::string data)
        : data_(std::move(data)),
          server_([this](ScriptedConnection& c, const std::string& command) { answer(c, command); },
                  [this](ScriptedConnection& c) {
                      ++connections_;
                      ScriptedFtps::greet(c);
                  }) {}

    FtpFault fault;
    // Runs instead of sending the rest of the data and closing the data connection; the end-of-
    // transfer reply follows unless the control connection is gone: 226 when it says it sent the
    // rest whole, 426 otherwise.
    std::function<bool(ScriptedConnection&, const std::string& rest)> transfer;
    // From this connection on (counting from 1), PASS is refused; 0: never.
    int refuse_login_from = 0;
    // From this connection on, SIZE announces this many bytes; 0: the file's size.
    int resize_from = 0;
    size_t resized = 0;

    std::string host() const { return server_.host(); }
    int port() const { return server_.port(); }
    int connections() const { return connections_; }
    std::vector<std::string> commands() const { return server_.commands(); }

private:
    void answer(ScriptedConnection& c, const std::string& command) {
        const std::string verb = command.substr(0, command.find(' '));
        if (connections_ == fault.connection && verb == fault.verb) {
            c.drop();
            return;
        }
        if (verb == "PASS" && refuse_login_from != 0 && connections_ >= refuse_login_from) {
            c.reply("530 Login incorrect.");
        } else if (verb == "SIZE") {
            const size_t size = resize_from != 0 && connections_ >= resize_from ? resized : data_.size();
            c.reply(command == "SIZE " + kLink ? "213 " + std::to_string(size) : "550 No such file");
        } else if (verb == "TYPE") {
            c.reply("200 TYPE is now 8-bit binary");
        } else if (verb == "PASV") {
            c.reply(c.pasv_reply(c.listen_data()));
        } else if (verb == "REST") {
            offset_ = std::stoull(command.substr(5));
            c.reply("350 Restarting at " + std::to_string(offset_));
        } else if (verb == "RETR") {
            c.reply("150 Accepted data connection");
            if (!c.accept_data()) return;
            const std::string rest = offset_ < data_.size() ? data_.substr(offset_) : "";
            // The download probe (the second connection) reads only the head: the faults are for
            // the download.
            bool whole = true;
            if (transfer && !rest.empty() && connections_ >= 3) {
                whole = transfer(c, rest);
            } else {
                c.send_data(rest);
                c.close_data();
            }
            if (!c.closed()) c.reply(whole ? "226 File successfully transferred" : "426 Transfer aborted");
        } else if (verb == "ABOR") {
            // The probe has closed the data connection, and the transfer has ended already.
            c.reply("225 No transfer to ABOR.");
        } else {
            c.standard(command);
        }
    }

    std::string data_;
    std::atomic<int> connections_{0};
    size_t offset_ = 0;
    ScriptedFtps server_;
};

// ---------------------------------------------------------------------------------------------
// The checksum-and-link service, spoken to byte by byte so that it can also break HTTP.

enum class ServiceFault {
    none,
    not_tls,         // answers in plain text where the TLS handshake should be
    close_at_once,   // closes right after the handshake
    no_reply,        // reads the request, then closes without a word
    not_http,        // answers with bytes that are no HTTP reply
    cut_body,        // a 200 whose body ends before its Content-Length
    broken_chunks,   // a 200 whose chunked body does not parse
    garbage_json,    // a 200 whose body is binary junk
};

std::string http_reply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class ServicePeer {
public:
    explicit ServicePeer(std::string md5)
        : md5_(std::move(md5)),
          server_([](ScriptedConnection&, const std::string&) {},
                  [this](ScriptedConnection& c) {
                      serve(c);
                      c.drop();
                  }) {}

    std::atomic<ServiceFault> fault{ServiceFault::none};

    std::string url() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
    // The request line of every request that arrived whole, in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve(ScriptedConnection& c) {
        const ServiceFault now = fault;
        if (now == ServiceFault::not_tls) {
            c.send("HTTP/1.1 200 OK\r\n\r\n");
            c.idle(5);
            return;
        }
        if (!c.start_tls()) return;
        if (now == ServiceFault::close_at_once) return;

        const auto request_line = c.read_line();
        if (!request_line) return;
        size_t length = 0;
        for (auto header = c.read_line(); header && !header->empty(); header = c.read_line()) {
            if (header->rfind("Content-Length:", 0) == 0) length = std::stoul(header->substr(15));
        }
        if (!c.read_bytes(length)) return;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request_line);
        }

        switch (now) {
        case ServiceFault::none:
            if (request_line->starts_with("POST /submit_md5 "))
                c.send(http_reply("202 Accepted", R"({"accepted": true})"));
            else if (request_line->starts_with("POST /check_md5 "))
                c.send(http_reply("200 OK", R"({"md5": ")" + md5_ + R"("})"));
            else
                c.send(http_reply("200 OK", R"({"link": "done"})"));
            break;
        case ServiceFault::no_reply:
            return;
        case ServiceFault::not_http:
            c.send(std::string("\x16\x03\x01 no http here\r\n\r\n", 20));
            break;
        case ServiceFault::cut_body:
            c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"md5\": \"01");
            return;  // closes with the body unfinished
        case ServiceFault::broken_chunks:
            c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "zz\r\n{}\r\n0\r\n\r\n");
            break;
        case ServiceFault::garbage_json:
            c.send(http_reply("200 OK", std::string("\xff\xfe{\"md5\":\0\x01", 11)));
            break;
        case ServiceFault::not_tls:
        case ServiceFault::close_at_once:
            break;
        }
        c.idle(5);  // until the client has read the reply and closed its side
    }

    std::string md5_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    ScriptedFtps server_;
};

// ---------------------------------------------------------------------------------------------
// One domain with its vda image, the peers, and runs of the tool against them.

struct Outcome {
    int status = -1;
    Lines lines;     // standard output
    std::string err; // standard error
};

using test::CueClock;

class Bench {
public:
    // `disk_dir` empty: the image lies in the bench's own temporary directory. The domain is
    // found in `runstate` (shut off unless told otherwise). `reported_md5` turns the template's
    // digest into what the service reports as its MD5.
    explicit Bench(std::string disk_dir = "", int runstate = 5,
                   std::string (*reported_md5)(std::string) = [](std::string md5) { return md5; })
        : template_(test::qcow2_image(dir_ / "template.qcow2", {}, 3 * 1024 * 1024 + 4321, 11)),
          old_image_(random_bytes(64 * 1024, 12)),
          disk_((disk_dir.empty() ? dir_.path().string() : disk_dir) + "/vps_1.img"),
          ftp(template_),
          service(reported_md5(md5_of(template_))),
          no_proxy_("no_proxy", "*") {
        test::write_file(disk_, old_image_);
        const std::string uri = test::write_test_node(
            dir_ / "node.xml",
            {{kVm, runstate,
              "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" + disk_ +
                  "'/><target dev='vda'/></disk>"}});
        // virsh, which the liveness check runs, looks at the same node.
        libvirt_uri_ = std::make_unique<test::ScopedEnv>("LIBVIRT_DEFAULT_URI", uri);
        settings.ftp_server = ftp.host();
        settings.ftp_port = ftp.port();
        settings.ftp_timeout = 10;
        settings.ftp_ca_file = test::test_ca().ca_pem;
        settings.service_base_url = service.url();
        settings.service_user = "reimage";
        settings.service_password = "service pass";
        settings.service_ca_file = test::test_ca().ca_pem;
        settings.service_timeout = 10;
        settings.hypervisor_uri = uri;
        // Tests run side by side, all on a domain of the same name: each has locks of its own.
        settings.lock_dir = dir_ / "locks";
        // Whether a run may fill the disk is the tests of the margin's to say, not the free space of the
        // machine the tests run on.
        settings.room_margin = RoomMargin{0, 0};
    }

    Outcome run() {
        test::ConsoleCapture capture(vm_name + "\n" + kTemplate + "\nalice\n" + kFtpPassword + "\n\n");
        RealOperations ops(settings, capture.console, clock);
        Outcome outcome;
        outcome.status = run_clone(settings, capture.console, ops, clock);
        outcome.lines = capture.lines();
        outcome.err = capture.stderr_text();
        expect_step6_is_the_files_md5(outcome.lines);
        // Whatever happened, no secret may show.
        for (const char* secret : {kFtpPassword, "service pass"}) {
            EXPECT_EQ(capture.stdout_text().find(secret), std::string::npos);
            EXPECT_EQ(outcome.err.find(secret), std::string::npos);
        }
        return outcome;
    }

    // Step 6's value, when the run got there, is md5sum's of the file now at the disk path: the
    // checksum the download computed on the way must be that of the file, however the transfer ended.
    void expect_step6_is_the_files_md5(const Lines& lines) const {
        const std::string pattern = green("下载后的模板文件 " + disk_ + " 的 MD5 值为：\x01");
        const size_t cut = pattern.find('\x01');
        const std::string start = pattern.substr(0, cut), end = pattern.substr(cut + 1);
        for (const auto& line : lines) {
            if (!line.starts_with(start) || !line.ends_with(end)) continue;
            const std::string value = line.substr(start.size(), line.size() - start.size() - end.size());
            EXPECT_EQ(value, fs::exists(disk_) ? test::run_checked({"md5sum", disk_}).substr(0, 32) : "None");
        }
    }

    const std::string& disk() const { return disk_; }
    // Where the download writes: beside the image in the download-first order.
    std::string staged_or_disk() const { return settings.download_first ? staged_image_path(disk_) : disk_; }
    std::string old_path() const { return disk_ + ".old"; }
    const std::string& template_data() const { return template_; }
    const std::string& old_image() const { return old_image_; }
    bool marked() const { return PartialMark(disk_).marks(kLink); }

    // The image set aside by the first run is intact, and the disk path holds either nothing, a
    // marked prefix of the template, or (unmarked) the whole verified template.
    void expect_images_sound() const {
        ASSERT_TRUE(fs::exists(old_path()));
        EXPECT_TRUE(test::read_file(old_path()) == old_image_) << "the set-aside image changed";
        if (!fs::exists(disk_)) return;
        const std::string now = test::read_file(disk_);
        EXPECT_TRUE(template_.compare(0, now.size(), now) == 0) << "the disk path holds something else";
        if (!marked()) {
            EXPECT_TRUE(now == template_) << "an unmarked file that is not the whole template";
        }
    }

    // A rerun without faults: nothing renamed, the download continued, and the run ends well.
    // `set_aside_before`: whether the first run got as far as moving the image aside.
    void expect_rerun_completes(bool set_aside_before = true) {
        ftp.fault = {};
        ftp.transfer = nullptr;
        service.fault = ServiceFault::none;
        const bool partial_there = fs::exists(disk_);
        const Outcome again = run();
        EXPECT_EQ(again.status, 0) << again.err;
        // Nothing is renamed: either the set-aside path is taken, or there is nothing to set aside.
        if (set_aside_before) {
            EXPECT_THAT(again.lines,
                        Contains(partial_there ? "目标文件已重命名，无法重命名" : "路径无效或不是文件：" + disk_));
        }
        EXPECT_THAT(again.lines, Contains(green("模板文件的 MD5 值一致，下载成功！")));
        EXPECT_EQ(again.lines.back(), kEndPrompt);
        EXPECT_TRUE(test::read_file(disk_) == template_);
        EXPECT_TRUE(test::read_file(old_path()) == old_image_);
        EXPECT_FALSE(fs::exists(PartialMark(disk_).path()));
    }

private:
    test::TempDir dir_;
    std::string template_;
    std::string old_image_;
    std::string disk_;

public:
    FtpPeer ftp;
    ServicePeer service;
    RunSettings settings;
    CueClock clock;
    std::string vm_name = kVm;  // the operator's first answer

private:
    test::ScopedEnv no_proxy_;  // loopback requests must never go through a proxy of the environment
    std::unique_ptr<test::ScopedEnv> libvirt_uri_;
};

const std::string kMismatch = red("模板文件的 MD5 值不一致，下载失败！");

// ---------------------------------------------------------------------------------------------
// The FTPS control connection closed, unanswered, at each command of the login and the download.

TEST(FaultControlConnection, DroppedAtEachCommand) {
    struct Case {
        FtpFault fault;
        int status;
        // How the run must end: a check on its lines and standard error.
        std::function<void(const Outcome&)> check;
        enum { nothing_asked, before_step_two, set_aside } left;
        bool rerun;
    };
    const auto probe_failed = [](const char* failure) {
        return [failure](const Outcome& o) {
            EXPECT_THAT(o.lines, Contains(std::string("Failed to connect or login: ") + failure));
            EXPECT_EQ(o.lines.back(), "Press Enter to exit.");
        };
    };
    const auto download_login_failed = [](const Outcome& o) {
        EXPECT_THAT(o.err, HasSubstr("Login Failed - "));
        EXPECT_THAT(o.err, ::testing::EndsWith("\nLogin Faild\n"));
        const Lines tail = {green(std::string("5. 下载模板文件 ") + kTemplate + ", [5/10]"), "make a object",
                            "Connect Success"};
        ASSERT_GE(o.lines.size(), tail.size());
        EXPECT_EQ(Lines(o.lines.end() - 3, o.lines.end()), tail);
    };
    // The download's own session, proven before step 2: the run stops there, naming the cause.
    const auto download_probe_failed = [](const Outcome& o) {
        EXPECT_THAT(o.lines.back(), StartsWith("\x1b[31m无法从 FTP 服务器下载 " + kLink + "："));
        EXPECT_THAT(o.lines, Not(Contains(HasSubstr("2. 关闭虚拟机"))));
    };
    const auto download_failed = [](const Outcome& o) {
        EXPECT_TRUE(has_line_starting(o.lines, "下载文件失败: ")) << ::testing::PrintToString(o.lines);
        EXPECT_THAT(o.lines, Contains(kMismatch));
        EXPECT_EQ(o.lines.back(), red("退出程序。"));
    };
    const std::vector<Case> cases = {
        {{1, "AUTH"}, 1, probe_failed("Login Faild"), Case::nothing_asked, false},
        {{1, "USER"}, 1, probe_failed("Login Faild"), Case::nothing_asked, false},
        {{1, "PASS"}, 1, probe_failed("Login Faild"), Case::nothing_asked, false},
        // The login is proven before QUIT: a lost connection then only gets a word.
        {{1, "QUIT"}, 0, [](const Outcome& o) {
             EXPECT_THAT(o.err, HasSubstr("QUIT failed: "));
             EXPECT_EQ(o.lines.back(), kEndPrompt);
         }, Case::set_aside, false},
        {{2, "AUTH"}, 1, download_probe_failed, Case::before_step_two, true},
        {{2, "PASS"}, 1, download_probe_failed, Case::before_step_two, true},
        {{2, "SIZE"}, 1, download_probe_failed, Case::before_step_two, true},
        {{2, "PASV"}, 1, download_probe_failed, Case::before_step_two, true},
        {{2, "RETR"}, 1, download_probe_failed, Case::before_step_two, true},
        {{2, "ABOR"}, 1, download_probe_failed, Case::before_step_two, true},
        {{2, "NOOP"}, 1, download_probe_failed, Case::before_step_two, true},
        // The download probe has proven its part before QUIT too: the same word, and the run goes on.
        {{2, "QUIT"}, 0, [](const Outcome& o) {
             EXPECT_THAT(o.err, HasSubstr("QUIT failed: "));
             EXPECT_EQ(o.lines.back(), kEndPrompt);
         }, Case::set_aside, false},
        {{3, "AUTH"}, 1, download_login_failed, Case::set_aside, true},
        {{3, "USER"}, 1, download_login_failed, Case::set_aside, true},
        {{3, "PASS"}, 1, download_login_failed, Case::set_aside, true},
        {{3, "SIZE"}, 1, download_failed, Case::set_aside, true},
        {{3, "TYPE"}, 1, download_failed, Case::set_aside, true},
        {{3, "PASV"}, 1, download_failed, Case::set_aside, true},
        {{3, "REST"}, 1, download_failed, Case::set_aside, true},
        {{3, "RETR"}, 1, download_failed, Case::set_aside, true},
        // Every byte arrived before the end-of-transfer reply was lost: the checksum proves the image.
        {{3, "NOOP"}, 0, [](const Outcome& o) {
             EXPECT_TRUE(has_line_starting(o.lines, "下载文件失败: "));
             EXPECT_THAT(o.lines, Contains(green("模板文件的 MD5 值一致，下载成功！")));
             EXPECT_EQ(o.lines.back(), kEndPrompt);
         }, Case::set_aside, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("connection " + std::to_string(c.fault.connection) + " dropped at " + c.fault.verb);
        Bench bench;
        bench.ftp.fault = c.fault;
        bench.settings.download_retries = 0;  // each fault is left to the next run
        const Outcome first = bench.run();
        EXPECT_EQ(first.status, c.status) << first.err;
        c.check(first);
        if (c.left != Case::set_aside) {
            // Nothing was done to the domain's storage; before the login was proven, nothing
            // was asked of the service either.
            EXPECT_EQ(bench.service.requests().empty(), c.left == Case::nothing_asked);
            EXPECT_TRUE(test::read_file(bench.disk()) == bench.old_image());
            EXPECT_FALSE(fs::exists(bench.old_path()));
            if (c.rerun) bench.expect_rerun_completes(/*set_aside_before=*/false);
            continue;
        }
        bench.expect_images_sound();
        if (c.rerun) bench.expect_rerun_completes();
    }
}

// ---------------------------------------------------------------------------------------------
// The data connection reset in the middle of the transfer.

TEST(FaultDataConnection, ResetMidTransferKeepsTheBytesAndARerunCompletes) {
    Bench bench;
    size_t sent = 0;
    bench.settings.download_retries = 0;  // the cut is left to the next run
    bench.ftp.transfer = [&sent, &bench](ScriptedConnection& c, const std::string& rest) {
        sent = rest.size() / 2;
        c.send_data(rest.substr(0, sent));
        EXPECT_TRUE(test::wait_for_file_size(bench.disk(), sent));  // the client took in what was sent
        c.reset_data();
        return false;
    };
    const Outcome first = bench.run();
    EXPECT_EQ(first.status, 1);
    EXPECT_TRUE(has_line_starting(first.lines, "下载文件失败: ")) << ::testing::PrintToString(first.lines);
    EXPECT_THAT(first.lines, Contains(kMismatch));
    // What arrived is kept (bytes still in flight when the reset came may be lost), marked.
    ASSERT_TRUE(fs::exists(bench.disk()));
    const auto kept = fs::file_size(bench.disk());
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, sent);
    EXPECT_TRUE(bench.marked());
    bench.expect_images_sound();
    bench.expect_rerun_completes();
    // The rerun asked only for the rest.
    EXPECT_THAT(bench.ftp.commands(), Contains("REST " + std::to_string(kept)));
}

// ---------------------------------------------------------------------------------------------
// Cuts the download rides out within the run, each attempt on a session of its own.

std::vector<std::string> wait_lines(const Lines& lines) {
    std::vector<std::string> waits;
    for (const auto& line : lines)
        if (line.starts_with("下载中断（")) waits.push_back(line);
    return waits;
}

// Sends half of what is asked for, then resets the data connection, for the first `cuts` retrievals.
std::function<bool(ScriptedConnection&, const std::string&)> cut_halfway(int cuts, const Bench* bench,
                                                                         std::vector<size_t>* cut_at) {
    return [cuts, bench, cut_at](ScriptedConnection& c, const std::string& rest) {
        if (static_cast<int>(cut_at->size()) >= cuts) {
            c.send_data(rest);
            c.close_data();
            return true;
        }
        const size_t already = bench->template_data().size() - rest.size();
        const size_t sent = rest.size() / 2;
        c.send_data(rest.substr(0, sent));
        EXPECT_TRUE(test::wait_for_file_size(bench->staged_or_disk(), already + sent));
        cut_at->push_back(already + sent);
        c.reset_data();
        return false;
    };
}

TEST(FaultDataConnection, CutsAreRiddenOutWithinTheRunInBothOrders) {
    struct Case {
        const char* name;
        bool download_first;
        int cuts;
    };
    for (const Case& c : {Case{"ten steps, cut once", false, 1}, Case{"download first, cut twice", true, 2}}) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.settings.download_first = c.download_first;
        std::vector<size_t> cut_at;
        bench.ftp.transfer = cut_halfway(c.cuts, &bench, &cut_at);
        const Outcome outcome = bench.run();
        EXPECT_EQ(outcome.status, 0) << outcome.err << ::testing::PrintToString(outcome.lines);
        EXPECT_TRUE(test::read_file(bench.disk()) == bench.template_data());
        EXPECT_EQ(outcome.lines.back(), kEndPrompt);
        ASSERT_EQ(cut_at.size(), static_cast<size_t>(c.cuts));
        const auto waits = wait_lines(outcome.lines);
        ASSERT_EQ(waits.size(), cut_at.size()) << ::testing::PrintToString(outcome.lines);
        // Each cut brought bytes: the count starts over, and so does the wait.
        for (size_t i = 0; i < cut_at.size(); ++i) {
            EXPECT_THAT(waits[i], HasSubstr("），1 秒后从第 " + std::to_string(cut_at[i]) + " 字节起继续（第 1 次重试，共 10 次）"));
            EXPECT_THAT(bench.ftp.commands(), Contains("REST " + std::to_string(cut_at[i])));
        }
    }
}

TEST(FaultDataConnection, WhatCannotPassOrNeverEndsStopsTheRun) {
    struct Case {
        const char* name;
        bool download_first;
        std::function<void(Bench&, std::vector<size_t>&)> prepare;
        size_t waits;        // wait lines before the run gives up
        int connections;     // the FTP sessions opened in all, the two probes' included
        std::function<void(const Outcome&)> check;
    };
    // Every retrieval is accepted and ends at once, without a byte.
    const auto never_sends = [](Bench& b, std::vector<size_t>&) {
        b.settings.download_retries = 3;
        b.ftp.transfer = [](ScriptedConnection& c, const std::string&) {
            c.close_data();
            return false;
        };
    };
    const auto gives_up = [](const Outcome& o) {
        EXPECT_THAT(wait_lines(o.lines),
                    ::testing::ElementsAre(HasSubstr("1 秒后从第 0 字节起继续（第 1 次重试，共 3 次）"),
                                           HasSubstr("2 秒后从第 0 字节起继续（第 2 次重试，共 3 次）"),
                                           HasSubstr("4 秒后从第 0 字节起继续（第 3 次重试，共 3 次）")));
        EXPECT_TRUE(has_line_starting(o.lines, "下载文件失败: 426 Transfer aborted"));
    };
    const std::vector<Case> cases = {
        {"a server that never sends a byte, ten steps", false, never_sends, 3, 2 + 4, gives_up},
        {"a server that never sends a byte, download first", true, never_sends, 3, 2 + 4,
         [&](const Outcome& o) {
             gives_up(o);
             EXPECT_FALSE(has_line_starting(o.lines, green("6. 关闭虚拟机")));
             EXPECT_THAT(o.lines, Contains(HasSubstr("未被关闭，其原始磁盘文件")));
         }},
        {"the login refused on reconnecting", false,
         [](Bench& b, std::vector<size_t>& cut_at) {
             b.ftp.transfer = cut_halfway(1, &b, &cut_at);
             b.ftp.refuse_login_from = 4;
         },
         1, 4,
         [](const Outcome& o) {
             EXPECT_THAT(o.err, HasSubstr("Login Failed - 530 Login incorrect."));
             EXPECT_TRUE(has_line_starting(o.lines, "下载文件失败: 530 Login incorrect."));
         }},
        {"SIZE changed between attempts", false,
         [](Bench& b, std::vector<size_t>& cut_at) {
             b.ftp.transfer = cut_halfway(1, &b, &cut_at);
             b.ftp.resize_from = 4;
             b.ftp.resized = b.template_data().size() + 1;
         },
         1, 4,
         [](const Outcome& o) {
             EXPECT_TRUE(has_line_starting(o.lines, "下载文件失败: SIZE announced "));
             EXPECT_THAT(o.lines, Contains(HasSubstr("the file changed on the server")));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.settings.download_first = c.download_first;
        std::vector<size_t> cut_at;
        c.prepare(bench, cut_at);
        const Outcome outcome = bench.run();
        EXPECT_EQ(outcome.status, 1) << ::testing::PrintToString(outcome.lines);
        EXPECT_EQ(wait_lines(outcome.lines).size(), c.waits) << ::testing::PrintToString(outcome.lines);
        EXPECT_EQ(bench.ftp.connections(), c.connections);
        EXPECT_THAT(outcome.lines, Contains(kMismatch));
        c.check(outcome);
    }
}

// ---------------------------------------------------------------------------------------------
// ProFTPD as Debian ships it: SIZE refused in ASCII mode, and a linger after each transfer for the
// client's close of the data connection. The whole run, with the clear data connection of
// TLSRequired ctrl and the protected one of TLSRequired on.

TEST(FaultServersOperatorsRun, ProftpdAsDebianShipsIt) {
    for (const bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "TLSRequired on, ftp_protect_data" : "TLSRequired ctrl");
        Bench bench;
        test::Proftpd::Options options;
        options.user = "alice";  // the run's answers
        options.password = kFtpPassword;
        options.tls_data = protect;
        const test::Proftpd proftpd(options);
        proftpd.put_file(kLink, bench.template_data());
        bench.settings.ftp_server = proftpd.host();
        bench.settings.ftp_port = proftpd.port();
        bench.settings.ftp_protect_data = protect;
        const Outcome outcome = bench.run();
        EXPECT_EQ(outcome.status, 0) << outcome.err << ::testing::PrintToString(outcome.lines);
        EXPECT_TRUE(test::read_file(bench.disk()) == bench.template_data());
        EXPECT_EQ(outcome.lines.back(), kEndPrompt);
        // The probe's retrieval and the download's: each linger ended by the client's close.
        const auto closes = proftpd.lingering_closes();
        EXPECT_EQ(closes.size(), 2u);
        for (const bool client_closed : closes) EXPECT_TRUE(client_closed) << "a RETR waited for the linger";
    }
}

// ---------------------------------------------------------------------------------------------
// The disk fills up during the download: a small tmpfs in a mount namespace of this test's own.

using test::SmallDisk;

TEST(FaultDiskFull, FailureLineBytesKeptAndARerunAfterSpaceIsFreedCompletes) {
    SmallDisk disk("1m");
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace of its own";
    Bench bench(disk.mount_point());
    const Outcome first = bench.run();
    EXPECT_EQ(first.status, 1);
    ASSERT_TRUE(has_line_starting(first.lines, "下载文件失败: cannot write " + bench.disk()))
        << ::testing::PrintToString(first.lines);
    bool said_no_space = false;
    for (const auto& line : first.lines) said_no_space |= line.find("No space left on device") != std::string::npos;
    EXPECT_TRUE(said_no_space);
    EXPECT_THAT(first.lines, Contains(kMismatch));
    // What fitted is kept, marked as a partial download.
    ASSERT_TRUE(fs::exists(bench.disk()));
    const auto kept = fs::file_size(bench.disk());
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, bench.template_data().size());
    EXPECT_TRUE(bench.marked());
    bench.expect_images_sound();

    ASSERT_TRUE(disk.resize("8m"));
    bench.expect_rerun_completes();
    EXPECT_THAT(bench.ftp.commands(), Contains("REST " + std::to_string(kept)));
}

// ---------------------------------------------------------------------------------------------
// The service dropping connections or answering garbage.

const std::vector<std::pair<const char*, ServiceFault>> kServiceFaults = {
    {"not TLS", ServiceFault::not_tls},           {"closed at once", ServiceFault::close_at_once},
    {"no reply", ServiceFault::no_reply},         {"not HTTP", ServiceFault::not_http},
    {"body cut short", ServiceFault::cut_body},   {"broken chunks", ServiceFault::broken_chunks},
    {"binary junk for JSON", ServiceFault::garbage_json},
};

TEST(FaultService, EveryOperationReportsAndGivesNothing) {
    for (const auto& [name, fault] : kServiceFaults) {
        SCOPED_TRACE(name);
        Bench bench;
        bench.service.fault = fault;
        test::ConsoleCapture capture;
        test::FakeClock clock;
        ServiceClient client(bench.settings, capture.console, clock);
        const bool success_status = fault == ServiceFault::garbage_json;

        EXPECT_FALSE(client.caculate_template_md5(kTemplate));
        EXPECT_FALSE(client.get_template_md5(kTemplate, 2, 30));
        // A success status says the link is there; the junk after it only stands as null.
        const auto link = client.create_symlink(kTemplate);
        EXPECT_EQ(link.has_value(), success_status);
        if (link) {
            EXPECT_TRUE(link->is_null());
        }
        EXPECT_EQ(clock.sleeps, std::vector<int>{30});

        const Lines lines = capture.lines();
        // A body that is no JSON arrives with a success status: the link request says so first.
        const size_t expected = success_status ? 7 : 6;
        ASSERT_EQ(lines.size(), expected) << ::testing::PrintToString(lines);
        EXPECT_THAT(lines[0], StartsWith("请求时发生错误: "));
        EXPECT_THAT(lines[1], StartsWith("请求时发生错误: "));
        EXPECT_THAT(lines[1], ::testing::EndsWith(", 尝试 1/2"));
        EXPECT_EQ(lines[2], "等待 30 秒后重试...");
        EXPECT_THAT(lines[3], ::testing::EndsWith(", 尝试 2/2"));
        EXPECT_EQ(lines[4], "重试次数已用尽，获取 MD5 值失败。");
        if (success_status) {
            EXPECT_EQ(lines[5], "软链接创建成功！");
        }
        EXPECT_THAT(lines.back(), StartsWith("请求时发生错误: "));
        EXPECT_EQ(capture.stderr_text(), "");
    }
}

// Without a checksum the download could never be verified: the run stops before the domain.
TEST(FaultService, RunStopsBeforeTheDomainWithoutAChecksum) {
    for (const auto& [name, fault] : {kServiceFaults[2], kServiceFaults[6]}) {
        SCOPED_TRACE(name);
        Bench bench;
        bench.service.fault = fault;
        const Outcome first = bench.run();
        EXPECT_EQ(first.status, 1);
        EXPECT_THAT(first.lines, Contains(red(std::string("获取模板 ") + kTemplate + " MD5 值失败")));
        // The same fault met the link request: a link is announced only where the status said it
        // was made, junk after that status notwithstanding.
        const bool made = fault == ServiceFault::garbage_json;
        EXPECT_EQ(std::ranges::count(first.lines, green("软链接创建成功，软链接文件名为：" + kLink)), made ? 1 : 0);
        EXPECT_EQ(first.lines.back(), red(std::string("没有模板 ") + kTemplate + " 的 MD5 值，无法校验下载的文件，退出程序。"));
        EXPECT_THAT(first.lines, Not(Contains(HasSubstr("2. 关闭虚拟机"))));
        EXPECT_EQ(bench.clock.inner.sleeps, std::vector<int>(19, 30)) << "19 waits between polls";
        EXPECT_TRUE(test::read_file(bench.disk()) == bench.old_image()) << "the image is untouched";
        EXPECT_FALSE(fs::exists(bench.old_path()));
    }
}

// A reported MD5 that no file's digest can equal as text (the same digest in capitals, a digit
// short) stops the run before the running domain is touched, not at the comparison after it.
TEST(FaultService, AnMd5ThatCanNeverMatchStopsBeforeTheDomain) {
    using Form = std::string (*)(std::string);
    const std::pair<const char*, Form> forms[] = {
        {"uppercase", [](std::string md5) {
             std::ranges::transform(md5, md5.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
             return md5;
         }},
        {"31 digits", [](std::string md5) { return md5.substr(1); }},
    };
    for (const auto& [name, form] : forms) {
        SCOPED_TRACE(name);
        Bench bench("", 1, form);
        const Outcome outcome = bench.run();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_THAT(outcome.lines.back(), HasSubstr("不是 32 位小写十六进制数字"));
        EXPECT_THAT(outcome.lines, Not(Contains(HasSubstr("2. 关闭虚拟机"))));
        EXPECT_EQ(bench.ftp.connections(), 1) << "the login probe's session only";
        EXPECT_TRUE(test::read_file(bench.disk()) == bench.old_image()) << "the image is untouched";
        EXPECT_FALSE(fs::exists(bench.old_path()));
    }
}

// A domain that is paused or blocked still has QEMU holding its image: it is neither asked to
// shut down nor re-imaged, and the run ends as for a domain not confirmed stopped.
TEST(FaultDomain, ActiveButNotRunningDomainKeepsItsImage) {
    for (const int state : {2, 3}) {
        Bench bench("", state);
        const Outcome outcome = bench.run();
        EXPECT_EQ(outcome.status, 1) << state;
        EXPECT_THAT(outcome.lines, Contains(std::string("虚拟机 ") + kVm + " 当前状态为: " + std::to_string(state)));
        EXPECT_EQ(outcome.lines.back(), red(std::string("无法确认虚拟机 ") + kVm + " 已关闭，退出程序。")) << state;
        EXPECT_TRUE(test::read_file(bench.disk()) == bench.old_image()) << state;
        EXPECT_FALSE(fs::exists(bench.old_path())) << state;
    }
}

// ---------------------------------------------------------------------------------------------
// The libvirt daemon killed while the tool waits for the guest to shut down.

class FaultLibvirtd : public test::LibvirtdSuite {
protected:
    void SetUp() override {
        LibvirtdSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Only a daemon that this test started may be killed.
        if (daemon()->started_pid() <= 0) GTEST_SKIP() << "a libvirt daemon was already running; it is not ours to kill";
    }
};

TEST_F(FaultLibvirtd, KilledDuringTheGracePeriodStopsTheRunBeforeTheDisk) {
    test::TempDir dir;
    test::QemuGuest guest(dir.path().string());
    guest.start();
    Bench bench;
    bench.settings.hypervisor_uri = test::SystemLibvirtd::kUri;
    bench.vm_name = guest.name();
    const std::string image_before = test::read_file(guest.image());
    // The first sleep of the run is the grace period's first (the checksum is ready at once).
    bench.clock.cue_at = 1;
    bench.clock.cue = [] { EXPECT_TRUE(daemon()->kill_daemon()); };

    const Outcome outcome = bench.run();
    const std::string name = guest.name();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, Contains("虚拟机 " + name + " 正在运行，尝试正常关机..."));
    EXPECT_EQ(outcome.lines.back(), red("无法确认虚拟机 " + name + " 已关闭，退出程序。"));
    EXPECT_THAT(outcome.lines, Not(Contains(HasSubstr("3. 获取虚拟机"))));
    EXPECT_EQ(bench.clock.inner.naps, std::vector<int>{1000});
    // The guest's image was not touched, nor set aside.
    EXPECT_TRUE(test::read_file(guest.image()) == image_before);
    EXPECT_FALSE(fs::exists(guest.image() + ".old"));

    // A daemon started again finds the guest still running: nothing was done to it.
    ASSERT_TRUE(daemon()->start_again());
    EXPECT_EQ(guest.state(), "running");
}

}  // namespace
}  // namespace vmr
