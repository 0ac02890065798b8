#include "transfer/download.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "peers/proftpd.hpp"
#include "peers/pure_ftpd.hpp"
#include "peers/scripted_ftps.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"
#include "support/wait.hpp"
#include "peers/vsftpd.hpp"
#include "base/visible_text.hpp"
#include "transfer/download_retries.hpp"
#include "transfer/ftps_session.hpp"
#include "transfer/partial_mark.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using test::ConsoleCapture;
using test::PureFtpd;
using test::ScriptedConnection;
using test::ScriptedFtps;
using test::TempDir;
using test::random_bytes;
using test::Proftpd;
using test::Vsftpd;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Lines = std::vector<std::string>;

const Lines kLoggedIn = {"make a object", "Connect Success", "login Success", "retrun 1"};
const std::string kLink = "ln-vps-tmpl-vps_123.qcow2";
const std::string kDirectoryLine = "/ftp-download/ --- " + kLink;

std::string progress(const std::string& percent) { return std::string(30, '\b') + " download process:" + percent + "%"; }

// The percentage a progress line shows; negative when the line is not a progress line.
double progress_value(const std::string& line) {
    const std::string head = std::string(30, '\b') + " download process:";
    if (line.rfind(head, 0) != 0 || line.back() != '%') return -1;
    return std::stod(line.substr(head.size()));
}

// One call of the step-5 wrapper with its own console, as the run makes it.
struct Attempt {
    Attempt(const std::string& host, int port, int timeout = 10) {
        settings.ftp_server = host;
        settings.ftp_port = port;
        settings.ftp_timeout = timeout;
        settings.ftp_ca_file = test::test_ca().ca_pem;
        // One attempt, as each of these cases is about: riding out cuts has cases of its own.
        settings.download_retries = 0;
    }
    // How the transfer ended; the session's failure when there was none.
    Result<> download(const std::string& remotefile, const std::string& local, const std::string& user = "alice",
                      const std::string& password = "secret") {
        auto end =
            download_file_from_ftp(capture.console, settings, clock, remote_dir, user, password, remotefile, local, expected);
        checksum.reset();
        transfer_failure.reset();
        no_session = !end;
        if (!end) return std::unexpected(end.error());
        checksum = end->md5;
        if (!end->transfer) transfer_failure = end->transfer.error().message;
        return end->transfer;
    }
    // The checksum the download computed on the way is md5sum's of the file it leaves.
    void expect_checksum_of(const std::string& local) {
        ASSERT_TRUE(checksum) << "the download never opened " << local;
        EXPECT_EQ(*checksum, test::run_checked({"md5sum", local}).substr(0, 32));
    }
    // The download's lines, then its failure as the run shows it after them.
    Lines lines() const {
        Lines all = capture.lines();
        if (transfer_failure) all.push_back("下载文件失败: " + visible_controls(*transfer_failure));
        return all;
    }
    // The lines after the login's own.
    Lines after_login() const {
        Lines all = lines();
        EXPECT_GE(all.size(), kLoggedIn.size());
        EXPECT_EQ(Lines(all.begin(), all.begin() + std::min(all.size(), kLoggedIn.size())), kLoggedIn);
        return Lines(all.begin() + std::min(all.size(), kLoggedIn.size()), all.end());
    }
    ConsoleCapture capture;
    test::FakeClock clock;
    FtpsSettings settings;
    std::optional<Result<std::string>> checksum;
    std::optional<std::string> transfer_failure;
    bool no_session = false;  // the download's own session could not be had: the tool must end
    std::string remote_dir = "/ftp-download/";
    ExpectedTemplate expected;  // no MD5: the mark records none, as an earlier version wrote it
};

// Every line of `lines` from index `from` on is a progress line, rising, ending at `last`.
void expect_progress(const Lines& lines, size_t from, const std::string& last) {
    ASSERT_GT(lines.size(), from);
    double previous = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        const double value = progress_value(lines[i]);
        EXPECT_GT(value, previous) << i;
        previous = value;
    }
    EXPECT_EQ(lines.back(), progress(last));
}

// ---------------------------------------------------------------------------------------------
// Against a real pure-ftpd.

TEST(DownloadFromPureFtpd, FreshFileArrivesWholeAndMarkedUntilFinished) {
    PureFtpd server;
    const std::string content = random_bytes(3 * 1024 * 1024 + 12345);
    server.put_file(kLink, content);
    TempDir dir;
    const std::string disk = dir / "vps_123.qcow2";

    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, disk));
    EXPECT_EQ(run.capture.stderr_text(), "");
    const Lines lines = run.after_login();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], kDirectoryLine);
    expect_progress(lines, 1, "100.00");
    EXPECT_TRUE(test::read_file(disk) == content);
    EXPECT_EQ(fs::status(disk).permissions(), fs::perms(0600));
    run.expect_checksum_of(disk);

    // Until the checksum has been compared, the file is a partial download of this link file.
    const PartialMark mark(disk);
    EXPECT_TRUE(mark.marks(kLink));
    EXPECT_TRUE(mark.finish());
    EXPECT_FALSE(fs::exists(mark.path()));
}

TEST(DownloadFromPureFtpd, MarkedPartialFileIsContinued) {
    PureFtpd server;
    const std::string content = random_bytes(2 * 1024 * 1024 + 777, 2);
    server.put_file(kLink, content);
    TempDir dir;
    const std::string disk = dir / "vps_123.qcow2";
    const size_t n = 1234567;
    PartialMark(disk).write(kLink);
    test::write_file(disk, content.substr(0, n));

    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, disk));
    // Only the rest was fetched (a restart from 0 would have appended the whole file).
    EXPECT_TRUE(test::read_file(disk) == content);
    const Lines lines = run.after_login();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kDirectoryLine);
    // The first line already counts the n bytes that were there.
    EXPECT_GT(progress_value(lines[1]), 100.0 * n / content.size());
    expect_progress(lines, 1, "100.00");
    run.expect_checksum_of(disk);
}

// A marked file is continued only when it was started for the template this run expects and has
// not failed its checksum; otherwise it is this tool's own download of something else, and starts
// over from byte 0. A whole file of the right version is left for the checksum to judge.
TEST(DownloadFromPureFtpd, AMarkedFileIsContinuedOnlyForTheVersionThisRunExpects) {
    PureFtpd server;
    const std::string content = random_bytes(2 * 1024 * 1024 + 4321, 21);
    const std::string other_version = random_bytes(content.size(), 22);
    server.put_file(kLink, content);
    TempDir dir;
    const std::string expected = [&] {
        test::write_file(dir / "template", content);
        return test::run_checked({"md5sum", dir / "template"}).substr(0, 32);
    }();
    const std::string other_md5 = "00000000000000000000000000000000";
    const size_t n = 1000000;
    enum class Then { continued, started_over, left };
    struct Case {
        const char* name;
        std::string there;             // what the disk path holds
        std::string mark_md5;          // empty: a mark as an earlier version wrote it
        bool rejected;
        Then then;
    };
    const std::vector<Case> cases = {
        {"same version", content.substr(0, n), expected, false, Then::continued},
        {"mark without an MD5", content.substr(0, n), "", false, Then::continued},
        {"another version", other_version.substr(0, n), other_md5, false, Then::started_over},
        {"whole and rejected", other_version, expected, true, Then::started_over},
        {"rejected while short", content.substr(0, n), expected, true, Then::started_over},
        {"whole, same version, not yet judged", content, expected, false, Then::left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = dir / "vps_123.qcow2";
        const PartialMark mark(disk);
        test::write_file(disk, c.there);
        ASSERT_TRUE(mark.write(kLink, c.mark_md5));
        if (c.rejected) {
            ASSERT_TRUE(mark.reject());
        }

        Attempt run(server.host(), server.port());
        run.expected.md5 = expected;
        EXPECT_TRUE(run.download(kLink, disk));
        EXPECT_TRUE(test::read_file(disk) == content);
        const Lines lines = run.after_login();
        ASSERT_GE(lines.size(), 2u);
        switch (c.then) {
            case Then::continued:
                EXPECT_GT(progress_value(lines[1]), 100.0 * n / content.size()) << "only the rest was fetched";
                break;
            case Then::started_over:
                EXPECT_THAT(lines[1], ::testing::EndsWith("，从头重新下载"));
                EXPECT_THAT(lines[1], ::testing::StartsWith(disk + " "));
                EXPECT_LT(progress_value(lines[2]), 100.0 * n / content.size()) << "fetched from byte 0";
                break;
            case Then::left:
                EXPECT_EQ(lines[1], "local file is bigger or equal remote file");
                break;
        }
        // Whatever was fetched is marked for this run's template.
        const auto now = mark.read();
        ASSERT_TRUE(now);
        EXPECT_EQ(now->md5.value_or(""), c.then == Then::left ? c.mark_md5 : expected);
        EXPECT_FALSE(now->rejected);
        fs::remove(disk);
        ASSERT_TRUE(mark.remove());
    }
}

TEST(DownloadFromPureFtpd, FileAsLargeAsTheRemoteOneIsLeftAlone) {
    PureFtpd server;
    server.put_file(kLink, "template bytes");
    TempDir dir;
    for (const std::string local : {"as large!!!!!!", "larger than the template"}) {
        const std::string disk = dir / "vps_123.qcow2";
        test::write_file(disk, local);
        Attempt run(server.host(), server.port());
        EXPECT_TRUE(run.download(kLink, disk));
        EXPECT_THAT(run.after_login(), ElementsAre(kDirectoryLine, "local file is bigger or equal remote file"));
        EXPECT_EQ(test::read_file(disk), local);
        EXPECT_FALSE(fs::exists(PartialMark(disk).path()));
        // Read through the descriptor the download keeps, not through the path again.
        run.expect_checksum_of(disk);
    }
}

// Whoever can write into the image directory must not make the download write elsewhere: a link at
// the local path is refused, whatever it points to, and its target is neither created nor changed.
TEST(DownloadFromPureFtpd, ALinkAtTheLocalPathIsNeverWrittenThrough) {
    PureFtpd server;
    server.put_file(kLink, "template bytes");
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "a dangling link" : "a link to a file");
        TempDir dir;
        const std::string disk = dir / "vps_123.qcow2";
        const std::string target = dir / "elsewhere";
        if (!dangling) test::write_file(target, "someone's");
        fs::create_symlink(target, disk);
        Attempt run(server.host(), server.port());
        EXPECT_FALSE(run.download(kLink, disk));
        ASSERT_TRUE(run.transfer_failure);
        EXPECT_THAT(*run.transfer_failure, HasSubstr("is not a regular file"));
        EXPECT_EQ(fs::exists(target), !dangling);
        if (!dangling) {
            EXPECT_EQ(test::read_file(target), "someone's");
        }
        ASSERT_TRUE(run.checksum);
        EXPECT_FALSE(*run.checksum) << "no digest of what the link points to";
    }
}

TEST(DownloadFromPureFtpd, OverIpv6WithEpsv) {
    PureFtpd::Options options;
    options.ipv6 = true;
    PureFtpd server(options);
    const std::string content = random_bytes(1500000, 3);
    server.put_file(kLink, content);
    TempDir dir;
    const std::string disk = dir / "vps_123.qcow2";

    Attempt run("::1", server.port());
    EXPECT_TRUE(run.download(kLink, disk));
    EXPECT_EQ(run.capture.stderr_text(), "");
    EXPECT_TRUE(test::read_file(disk) == content);
}

TEST(DownloadFromPureFtpd, OnlyTheNameAfterTheLastSlashIsFetched) {
    PureFtpd server;
    server.put_file("ln-vps-tmpl-b.qcow2", "the b template");
    TempDir dir;
    const std::string disk = dir / "vps_123.qcow2";

    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download("ln-vps-tmpl-a/ln-vps-tmpl-b.qcow2", disk));
    EXPECT_THAT(run.after_login(),
                ElementsAre("/ftp-download/ln-vps-tmpl-a/ --- ln-vps-tmpl-b.qcow2", progress("100.00")));
    EXPECT_EQ(test::read_file(disk), "the b template");
}

// ---------------------------------------------------------------------------------------------
// Servers that refuse plain data connections: vsftpd with ssl_enable=YES and its defaults, which
// also demand that the data connection resume the control connection's TLS session, and
// pure-ftpd with -Y 3.

// One such server, started for one case with `file` in its account, and what the download
// needs to reach it.
struct RunningServer {
    enum class Kind { vsftpd, vsftpd_tls12, pure_ftpd_tls_data, pure_ftpd };
    RunningServer(Kind kind, const std::string& file, const std::string& content) {
        if (kind == Kind::pure_ftpd_tls_data || kind == Kind::pure_ftpd) {
            PureFtpd::Options options;
            options.tls_data = kind == Kind::pure_ftpd_tls_data;
            const PureFtpd& server = pure_ftpd.emplace(options);
            server.put_file(file, content);
            host = server.host(), port = server.port(), user = options.user, password = options.password;
        } else {
            Vsftpd::Options options;
            options.tls12_only = kind == Kind::vsftpd_tls12;
            const Vsftpd& server = vsftpd.emplace(options);
            server.put_file(file, content);
            host = server.host(), port = server.port(), user = options.user, password = options.password;
        }
    }
    std::optional<Vsftpd> vsftpd;
    std::optional<PureFtpd> pure_ftpd;
    std::string host, user, password;
    int port = 0;
};

const std::vector<std::pair<std::string, RunningServer::Kind>> kDataTlsServers = {
    {"vsftpd, TLS 1.3", RunningServer::Kind::vsftpd},
    {"vsftpd, TLS 1.2", RunningServer::Kind::vsftpd_tls12},
    {"pure-ftpd -Y 3", RunningServer::Kind::pure_ftpd_tls_data},
};

TEST(DownloadProtectedData, PartialFileIsContinuedOverTls) {
    const std::string content = random_bytes(2 * 1024 * 1024 + 4321, 7);
    const size_t n = 765432;
    auto servers = kDataTlsServers;
    servers.emplace_back("pure-ftpd -Y 2, which also takes plain ones", RunningServer::Kind::pure_ftpd);
    for (const auto& [name, kind] : servers) {
        SCOPED_TRACE(name);
        const RunningServer server(kind, kLink, content);
        TempDir dir;
        const std::string disk = dir / "vps_123.qcow2";
        PartialMark(disk).write(kLink);
        test::write_file(disk, content.substr(0, n));

        Attempt run(server.host, server.port);
        run.settings.ftp_protect_data = true;
        EXPECT_TRUE(run.download(kLink, disk, server.user, server.password));
        EXPECT_EQ(run.capture.stderr_text(), "");
        const Lines lines = run.after_login();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], kDirectoryLine);
        expect_progress(lines, 1, "100.00");
        EXPECT_TRUE(test::read_file(disk) == content);
        run.expect_checksum_of(disk);
        if (server.vsftpd) {
            // The data connection's protection was asked for right after the login.
            const std::string log = server.vsftpd->log();
            const size_t pbsz = log.find("\"PBSZ 0\""), prot = log.find("\"PROT P\""), size = log.find("\"SIZE ");
            EXPECT_LT(pbsz, prot) << log;
            EXPECT_LT(prot, size) << log;
        }
    }
}

// ProFTPD as Debian ships it refuses SIZE in ASCII mode, its default type, and after a transfer
// lingers for the client's close of the data connection before it confirms it. Clear data with
// TLSRequired ctrl, protected data with TLSRequired on: the template arrives whole, and each
// lingering close is ended by the client's close, never by the linger running out.
TEST(DownloadFromProftpd, ClearAndProtectedWithoutTheLinger) {
    const std::string content = random_bytes(3 * 1024 * 1024 + 17, 9);
    for (const bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "TLSRequired on, ftp_protect_data" : "TLSRequired ctrl, clear data");
        Proftpd::Options options;
        options.tls_data = protect;
        const Proftpd server(options);
        server.put_file(kLink, content);
        TempDir dir;
        const std::string disk = dir / "vps_123.qcow2";
        Attempt run(server.host(), server.port());
        run.settings.ftp_protect_data = protect;
        EXPECT_TRUE(run.download(kLink, disk, options.user, options.password)) << run.capture.stderr_text();
        EXPECT_EQ(run.capture.stderr_text(), "");
        EXPECT_TRUE(test::read_file(disk) == content);
        run.expect_checksum_of(disk);
        const auto closes = server.lingering_closes();
        EXPECT_FALSE(closes.empty()) << "no lingering close in the server's trace";
        for (const bool client_closed : closes) EXPECT_TRUE(client_closed) << "a RETR waited for the linger";
    }
}

// Without the setting the command order stays as it always was, and these servers refuse it
// before a byte is written.
TEST(DownloadProtectedData, PlainDataConnectionIsRefusedWithoutTheSetting) {
    for (const auto& [name, kind] : kDataTlsServers) {
        SCOPED_TRACE(name);
        const RunningServer server(kind, kLink, "template bytes");
        TempDir dir;
        Attempt run(server.host, server.port);
        EXPECT_FALSE(run.download(kLink, dir / "disk", server.user, server.password));
        const Lines lines = run.after_login();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], kDirectoryLine);
        if (server.vsftpd)
            EXPECT_EQ(lines[1], "下载文件失败: 522 Data connections must be encrypted.");
        else
            EXPECT_THAT(lines[1], ::testing::StartsWith("下载文件失败: 5"));
        EXPECT_FALSE(fs::exists(dir / "disk"));
    }
}

// The probe before step 2 meets what the download would meet, on the real servers, and fetches
// only the file's head: it passes where the download would, and fails where the download would
// fail. A file longer than the head is cut off with ABOR, which each server answers in its own
// way while the transfer still runs; the session must still end cleanly after it.
TEST(DownloadProbe, FindsWhatTheDownloadWouldMeetOnRealServers) {
    constexpr std::size_t kHead = 64 * 1024;
    const std::string small = "template bytes";
    // Far more than the socket buffers hold: the server is still writing when the probe stops.
    const std::string large = random_bytes(8 * 1024 * 1024, 11);
    struct Case {
        std::string name;
        RunningServer::Kind kind;
        bool protect;
        const std::string& content;
        std::optional<std::uint64_t> expected_size;
        std::optional<std::string> failure;  // a text the failure holds; none: the probe passes
    };
    std::vector<Case> cases = {
        {"pure-ftpd -Y 2, plain data", RunningServer::Kind::pure_ftpd, false, small, small.size(), std::nullopt},
        {"pure-ftpd -Y 2, plain data, cut off", RunningServer::Kind::pure_ftpd, false, large, large.size(), std::nullopt},
        {"pure-ftpd -Y 2, the service's size differs", RunningServer::Kind::pure_ftpd, false, small, 99,
         "SIZE announced 14 bytes, the template has 99"},
    };
    for (const auto& [name, kind] : kDataTlsServers) {
        cases.push_back({name + ", plain data refused", kind, false, small, std::nullopt,
                         kind == RunningServer::Kind::pure_ftpd_tls_data ? "5" : "522 Data connections must be encrypted."});
        cases.push_back({name + ", data over TLS", kind, true, small, small.size(), std::nullopt});
        cases.push_back({name + ", data over TLS, cut off", kind, true, large, large.size(), std::nullopt});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunningServer server(c.kind, kLink, c.content);
        Attempt run(server.host, server.port);
        run.settings.ftp_protect_data = c.protect;
        MyFTP ftp(run.capture.console, run.settings);
        const auto probed = ftp.ProbeDownload(server.host, server.port, server.user, server.password,
                                              "/ftp-download/" + kLink, {"", c.expected_size}, kHead);
        if (c.failure) {
            ASSERT_FALSE(probed);
            EXPECT_THAT(probed.error().message, HasSubstr(*c.failure));
        } else {
            ASSERT_TRUE(probed) << probed.error().message;
            EXPECT_EQ(probed->size, c.content.size());
            EXPECT_TRUE(probed->head == c.content.substr(0, kHead));
            // QUIT was answered as QUIT: no reply of the aborted transfer was left behind for it.
            EXPECT_EQ(run.capture.stderr_text(), "");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Against a scripted server, which records every command it receives.

// How the scripted server answers the download's commands. Each member is one reply line, or a
// piece of script; the defaults make a clean transfer of `data`.
struct Script {
    std::string data;
    std::string size_reply{};  // empty: "213 <size of data>"
    std::string pasv_reply{};  // empty: a usable 227 or 229 for a fresh data listener
    std::string pbsz_reply = "200 PBSZ=0";
    std::string prot_reply = "200 Data protection level set to \"private\"";
    std::string rest_reply = "350 Restarting";
    std::vector<std::string> retr_replies = {"150 Accepted data connection"};
    std::string end_reply = "226 File successfully transferred";
    std::string quit_reply{};  // empty: "221" and the connection closed
    std::vector<std::string> abor_replies = {"226 ABOR successful"};
    // Runs instead of sending `data` and closing the data connection.
    std::function<void(ScriptedConnection&)> transfer{};
    std::string disk{};   // when set: whether it existed when RETR arrived is recorded
    bool disk_existed_at_retr = false;

    ScriptedFtps::OnCommand handler() {
        return [this](ScriptedConnection& c, const std::string& command) {
            const std::string verb = command.substr(0, command.find(' '));
            if (verb == "SIZE") {
                c.reply(size_reply.empty() ? "213 " + std::to_string(data.size()) : size_reply);
            } else if (verb == "TYPE") {
                c.reply("200 TYPE is now 8-bit binary");
            } else if (verb == "PASV" || verb == "EPSV") {
                const int port = c.listen_data();
                c.reply(!pasv_reply.empty() ? pasv_reply : verb == "PASV" ? c.pasv_reply(port) : c.epsv_reply(port));
            } else if (verb == "PBSZ") {
                c.reply(pbsz_reply);
            } else if (verb == "PROT") {
                c.reply(prot_reply);
            } else if (verb == "REST") {
                c.reply(rest_reply);
            } else if (verb == "RETR") {
                if (!disk.empty()) disk_existed_at_retr = fs::exists(disk);
                for (const auto& r : retr_replies) c.reply(r);
                if (!retr_replies.back().starts_with("1")) return;
                if (!c.accept_data()) return;
                if (transfer) {
                    transfer(c);
                } else {
                    c.send_data(data);
                    c.close_data();
                }
                c.reply(end_reply);
            } else if (verb == "ABOR") {
                for (const auto& r : abor_replies) c.reply(r);
            } else if (verb == "QUIT" && !quit_reply.empty()) {
                c.reply(quit_reply);
            } else {
                c.standard(command);
            }
        };
    }
};

// The commands after the login, in order.
Lines after_login(const ScriptedFtps& server) {
    Lines all = server.commands();
    EXPECT_GE(all.size(), 3u);
    EXPECT_THAT(Lines(all.begin(), all.begin() + std::min<size_t>(3, all.size())),
                ElementsAre("AUTH TLS", "USER alice", "PASS secret"));
    return Lines(all.begin() + std::min<size_t>(3, all.size()), all.end());
}

const Lines kFullOrder = {"SIZE " + kLink, "TYPE I", "PASV", "REST 0", "RETR " + kLink, "NOOP"};

TEST(DownloadProbe, ScriptedAnswersTheDownloadCouldNotUse) {
    struct Case {
        const char* name;
        Script script;
        std::string failure;
        bool protect = false;  // ftp_protect_data
    };
    const std::vector<Case> cases = {
        {"SIZE 0", Script{.data = ""}, "SIZE " + kLink + " announced 0 bytes"},
        // The control connection's certificate verifies; the data connection's does not.
        {"data certificate from an unknown CA",
         Script{.data = "abc", .transfer = [](ScriptedConnection& c) {
                    if (c.start_data_tls(test::test_ca().untrusted_pem, test::test_ca().untrusted_key)) {
                        c.send_data("abc");
                        c.close_data();
                    }
                }},
         "certificate", true},
        {"RETR refused", Script{.data = "abc", .retr_replies = {"550 Permission denied"}}, "550 Permission denied"},
        {"a transfer that ends before the head", Script{.data = "abcdef", .transfer = [](ScriptedConnection& c) {
                                                            c.send_data("abc");
                                                            c.close_data();
                                                        }},
         "the server ended the transfer after 3 of the 6 bytes SIZE announced"},
        {"data past the end", Script{.data = "abc", .transfer = [](ScriptedConnection& c) {
                                         c.send_data("surplus");
                                         c.close_data();
                                     }},
         "the server sent data past the end of the file"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtps server(c.script.handler());
        Attempt run(server.host(), server.port());
        run.settings.ftp_protect_data = c.protect;
        MyFTP ftp(run.capture.console, run.settings);
        const auto probed = ftp.ProbeDownload(server.host(), server.port(), "alice", "secret", "/d/" + kLink, {}, 4096);
        ASSERT_FALSE(probed);
        EXPECT_THAT(probed.error().message, HasSubstr(c.failure));
    }
    // A clean probe of a file within the head: the download's commands from byte 0, the whole file
    // fetched, then QUIT.
    Script clean{.data = "abc"};
    ScriptedFtps server(clean.handler());
    Attempt run(server.host(), server.port());
    MyFTP ftp(run.capture.console, run.settings);
    const auto probed = ftp.ProbeDownload(server.host(), server.port(), "alice", "secret", "/d/" + kLink, {"", 3}, 4096);
    ASSERT_TRUE(probed) << probed.error().message;
    EXPECT_EQ(probed->size, 3u);
    EXPECT_EQ(probed->head, "abc");
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(after_login(server), Lines({"SIZE " + kLink, "TYPE I", "PASV", "REST 0", "RETR " + kLink, "NOOP", "QUIT"}));
    EXPECT_EQ(run.capture.stderr_text(), "");
}

// A file longer than the head: what is past the head is never taken, and every reply the server
// gives for the cut-off transfer and for ABOR is read before QUIT, however the server words them.
TEST(DownloadProbe, AbortedTransferRepliesAreAllTaken) {
    struct Case {
        const char* name;
        std::string end_reply;  // the server's reply for the transfer
        std::vector<std::string> abor_replies;
        Lines commands;
    };
    const Lines aborted = {"SIZE " + kLink, "TYPE I", "PASV", "REST 0", "RETR " + kLink, "ABOR", "NOOP", "QUIT"};
    const std::vector<Case> cases = {
        {"426, then ABOR's 226", "426 Transfer aborted", {"226 ABOR successful"}, aborted},
        {"a 150 for the transfer, then ABOR's 226", "150 0.001 seconds (measured here), 204.88 Mbytes per second",
         {"226 Since you see this ABOR must've succeeded"}, aborted},
        {"451, then ABOR's 226", "451 Broken pipe", {"226 Abort successful"}, aborted},
        {"all sent: 226, then ABOR's 225", "226 Transfer complete", {"225 No transfer to ABOR."}, aborted},
        {"all sent: 226, then ABOR's 226", "226 Transfer complete", {"226 Since you see this ABOR must've succeeded"},
         aborted},
        {"426 for the closed connection, then ABOR's 426 and 226", "426 Transfer aborted. Data connection closed",
         {"426 Transfer aborted. Data connection closed", "226 Abort successful"}, aborted},
        {"all sent, then ABOR's 426 and 226", "226 Transfer complete",
         {"426 Transfer aborted. Data connection closed", "226 Abort successful"}, aborted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script{.data = "0123456789", .end_reply = c.end_reply, .abor_replies = c.abor_replies};
        ScriptedFtps server(script.handler());
        Attempt run(server.host(), server.port());
        MyFTP ftp(run.capture.console, run.settings);
        const auto probed = ftp.ProbeDownload(server.host(), server.port(), "alice", "secret", "/d/" + kLink, {}, 4);
        ASSERT_TRUE(probed) << probed.error().message;
        EXPECT_EQ(probed->head, "0123");
        ASSERT_TRUE(server.wait_finished());
        EXPECT_EQ(after_login(server), c.commands);
        EXPECT_EQ(run.capture.stderr_text(), "");
    }
}

// Everything the probe was for is proven before QUIT: a bad answer to it only gets a word, as
// the login probe's does.
TEST(DownloadProbe, QuitAnsweredBadlyOnlyWarns) {
    Script script{.data = "abc", .quit_reply = "500 not now"};
    ScriptedFtps server(script.handler());
    Attempt run(server.host(), server.port());
    MyFTP ftp(run.capture.console, run.settings);
    const auto probed = ftp.ProbeDownload(server.host(), server.port(), "alice", "secret", "/d/" + kLink, {"", 3}, 4096);
    ASSERT_TRUE(probed) << probed.error().message;
    EXPECT_EQ(probed->size, 3u);
    EXPECT_EQ(run.capture.stderr_text(), "QUIT failed: 500 not now\n");
}

TEST(DownloadCommands, FreshDownloadInOrderWithTheFileCreatedAfterRetr) {
    TempDir dir;
    Script script;
    script.data = "0123456789";
    script.disk = dir / "vps_123.qcow2";
    ScriptedFtps server(script.handler());

    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, script.disk));
    ASSERT_TRUE(server.wait_finished());
    // No QUIT: the control connection is just closed.
    EXPECT_EQ(after_login(server), kFullOrder);
    EXPECT_FALSE(script.disk_existed_at_retr);
    EXPECT_THAT(run.after_login(), ElementsAre(kDirectoryLine, progress("100.00")));
    EXPECT_EQ(test::read_file(script.disk), "0123456789");
    EXPECT_EQ(run.capture.stderr_text(), "");
}

TEST(DownloadCommands, FirstProgressLineCountsWhatWasThere) {
    TempDir dir;
    const std::string disk = dir / "vps_123.qcow2";
    PartialMark(disk).write(kLink);
    test::write_file(disk, "0123");
    Script script;
    script.data = "0123456789";
    script.transfer = [&disk](ScriptedConnection& c) {
        c.send_data("45");
        ASSERT_TRUE(test::wait_for_file_size(disk, 6));  // taken in: "45" was a block of its own
        c.send_data("6789");
        c.close_data();
    };
    ScriptedFtps server(script.handler());

    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, disk));
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(after_login(server), Lines({"SIZE " + kLink, "TYPE I", "PASV", "REST 4", "RETR " + kLink, "NOOP"}));
    EXPECT_THAT(run.after_login(), ElementsAre(kDirectoryLine, progress("60.00"), progress("100.00")));
    EXPECT_EQ(test::read_file(disk), "0123456789");
    run.expect_checksum_of(disk);
}

TEST(DownloadCommands, RetrAnsweredWithCompletionThenPreliminary) {
    TempDir dir;
    Script script;
    script.data = "abc";
    script.retr_replies = {"226 nothing yet", "125 Data connection already open"};
    ScriptedFtps server(script.handler());
    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, dir / "disk"));
    EXPECT_EQ(test::read_file(dir / "disk"), "abc");
}

TEST(DownloadCommands, SizeZeroEndsRightAfterSize) {
    TempDir dir;
    Script script;
    script.size_reply = "213 0";
    ScriptedFtps server(script.handler());
    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, dir / "disk"));
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(after_login(server), Lines({"SIZE " + kLink}));
    EXPECT_THAT(run.after_login(), ElementsAre(kDirectoryLine));
    EXPECT_FALSE(fs::exists(dir / "disk"));
    EXPECT_FALSE(run.checksum);
}

TEST(DownloadCommands, FileAsLargeGetsNoTypeI) {
    TempDir dir;
    test::write_file(dir / "disk", "0123456789");
    Script script;
    script.data = "abcdefghij";
    ScriptedFtps server(script.handler());
    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, dir / "disk"));
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(after_login(server), Lines({"SIZE " + kLink}));
    EXPECT_EQ(test::read_file(dir / "disk"), "0123456789");
}

// Failures that end the download before any byte is written: (what the server does, the commands
// it then has seen after the login, the failure line).
struct RefusedCase {
    const char* name;
    std::function<void(Script&)> setup;
    Lines commands;
    std::string failure;
    bool protect_data = false;  // PBSZ and PROT come first, before the directory line
    std::string expected_md5{};
};

TEST(DownloadCommands, RefusalsWriteNothing) {
    const std::vector<RefusedCase> cases = {
        // Asked again in binary, where some servers only answer it.
        {"SIZE refused in either type", [](Script& s) { s.size_reply = "550 No such file."; },
         {"SIZE " + kLink, "TYPE I", "SIZE " + kLink}, "550 No such file."},
        {"SIZE refused for good", [](Script& s) { s.size_reply = "530 Not logged in."; }, {"SIZE " + kLink},
         "530 Not logged in."},
        {"SIZE accepted without a size", [](Script& s) { s.size_reply = "213 about a gigabyte"; },
         {"SIZE " + kLink}, "no file size in the reply to SIZE: 213 about a gigabyte"},
        {"SIZE answered with another code", [](Script& s) { s.size_reply = "250 12"; }, {"SIZE " + kLink}, "250 12"},
        {"PASV with port 0", [](Script& s) { s.pasv_reply = "227 Entering Passive Mode (127,0,0,1,0,0)."; },
         {"SIZE " + kLink, "TYPE I", "PASV"},
         "no usable port in the reply to PASV: 227 Entering Passive Mode (127,0,0,1,0,0)."},
        {"PASV without numbers", [](Script& s) { s.pasv_reply = "227 Entering Passive Mode"; },
         {"SIZE " + kLink, "TYPE I", "PASV"}, "no usable port in the reply to PASV: 227 Entering Passive Mode"},
        {"PASV refused", [](Script& s) { s.pasv_reply = "425 No passive mode today"; },
         {"SIZE " + kLink, "TYPE I", "PASV"}, "425 No passive mode today"},
        {"REST refused", [](Script& s) { s.rest_reply = "502 REST not implemented"; },
         {"SIZE " + kLink, "TYPE I", "PASV", "REST 0"}, "502 REST not implemented"},
        {"RETR refused", [](Script& s) { s.retr_replies = {"550 No such file"}; },
         {"SIZE " + kLink, "TYPE I", "PASV", "REST 0", "RETR " + kLink}, "550 No such file"},
        {"RETR completed at once", [](Script& s) { s.retr_replies = {"226 done", "226 done again"}; },
         {"SIZE " + kLink, "TYPE I", "PASV", "REST 0", "RETR " + kLink}, "226 done again"},
        {"RETR answered 350", [](Script& s) { s.retr_replies = {"350 odd"}; },
         {"SIZE " + kLink, "TYPE I", "PASV", "REST 0", "RETR " + kLink}, "350 odd"},
        {"PBSZ refused", [](Script& s) { s.pbsz_reply = "502 Command not implemented"; }, {"PBSZ 0"},
         "502 Command not implemented", true},
        {"PROT refused", [](Script& s) { s.prot_reply = "536 Requested PROT level not supported by mechanism"; },
         {"PBSZ 0", "PROT P"}, "536 Requested PROT level not supported by mechanism", true},
        // The expected MD5 comes from the service: a text that is no digest is refused before a
        // byte is written, and what it holds reaches the terminal escaped.
        {"expected MD5 that is no digest", [](Script&) {},
         {"SIZE " + kLink, "TYPE I", "PASV", "REST 0", "RETR " + kLink},
         "not an MD5 digest: \\x1b[2J\\x9b31m\\u202eABC", false, "\x1b[2J\xc2\x9b" "31m\u202eABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Script script;
        script.data = "0123456789";
        c.setup(script);
        ScriptedFtps server(script.handler());
        Attempt run(server.host(), server.port());
        run.settings.ftp_protect_data = c.protect_data;
        run.expected.md5 = c.expected_md5;
        EXPECT_FALSE(run.download(kLink, dir / "disk"));
        ASSERT_TRUE(server.wait_finished());
        EXPECT_EQ(after_login(server), c.commands);
        Lines expected = {"下载文件失败: " + c.failure};
        if (!c.protect_data) expected.insert(expected.begin(), kDirectoryLine);
        EXPECT_EQ(run.after_login(), expected);
        EXPECT_FALSE(fs::exists(dir / "disk"));
        EXPECT_FALSE(fs::exists(PartialMark(dir / "disk").path()));
        EXPECT_FALSE(run.checksum);
    }
}

TEST(DownloadCommands, EpsvWithoutUsablePort) {
    for (const std::string reply : {"229 Entering Extended Passive Mode (|||0|)", "229 Entering Extended Passive Mode"}) {
        SCOPED_TRACE(reply);
        TempDir dir;
        Script script;
        script.data = "0123456789";
        script.pasv_reply = reply;
        ScriptedFtps::Options ipv6;
        ipv6.ipv6 = true;
        ScriptedFtps server(script.handler(), ScriptedFtps::greet, ipv6);
        Attempt run("::1", server.port());
        EXPECT_FALSE(run.download(kLink, dir / "disk"));
        ASSERT_TRUE(server.wait_finished());
        EXPECT_EQ(after_login(server), Lines({"SIZE " + kLink, "TYPE I", "EPSV"}));
        EXPECT_THAT(run.after_login(),
                    ElementsAre(kDirectoryLine, "下载文件失败: no usable port in the reply to EPSV: " + reply));
        EXPECT_FALSE(fs::exists(dir / "disk"));
    }
}

TEST(DownloadCommands, DataClosedEarlyAndAnswered226CountsAsDone) {
    TempDir dir;
    Script script;
    script.data = "0123456789";
    script.transfer = [](ScriptedConnection& c) {
        c.send_data("0123");
        c.close_data();
    };
    ScriptedFtps server(script.handler());
    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, dir / "disk"));
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(after_login(server), kFullOrder);
    EXPECT_THAT(run.after_login(), ElementsAre(kDirectoryLine, progress("40.00")));
    EXPECT_EQ(test::read_file(dir / "disk"), "0123");
    run.expect_checksum_of(dir / "disk");
}

TEST(DownloadCommands, AbortedTransferKeepsEveryByte) {
    TempDir dir;
    Script script;
    script.data = "0123456789";
    script.end_reply = "426 Connection closed; transfer aborted.";
    ScriptedFtps server(script.handler());
    Attempt run(server.host(), server.port());
    EXPECT_FALSE(run.download(kLink, dir / "disk"));
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(after_login(server), kFullOrder);
    EXPECT_THAT(run.after_login(), ElementsAre(kDirectoryLine, progress("100.00"),
                                               "下载文件失败: 426 Connection closed; transfer aborted."));
    EXPECT_EQ(test::read_file(dir / "disk"), "0123456789");
    EXPECT_TRUE(PartialMark(dir / "disk").marks(kLink));
    run.expect_checksum_of(dir / "disk");
}

TEST(DownloadCommands, NoopRefusedAfterAGoodTransfer) {
    TempDir dir;
    Script script;
    script.data = "0123456789";
    ScriptedFtps server([&](ScriptedConnection& c, const std::string& command) {
        if (command == "NOOP")
            c.reply("500 No NOOP for you");
        else
            script.handler()(c, command);
    });
    Attempt run(server.host(), server.port());
    EXPECT_FALSE(run.download(kLink, dir / "disk"));
    EXPECT_THAT(run.after_login(), ElementsAre(kDirectoryLine, progress("100.00"), "下载文件失败: 500 No NOOP for you"));
    EXPECT_EQ(test::read_file(dir / "disk"), "0123456789");
    run.expect_checksum_of(dir / "disk");
}

// A server that gives no size in ASCII mode, its default type, is asked again after TYPE I.
TEST(DownloadCommands, SizeRefusedInAsciiIsAskedAgainInBinary) {
    for (const char* refusal : {"550 SIZE not allowed in ASCII mode", "501 Syntax error", "504 Not for this type"}) {
        SCOPED_TRACE(refusal);
        TempDir dir;
        Script script;
        script.data = "0123456789";
        bool binary = false;
        ScriptedFtps server([&](ScriptedConnection& c, const std::string& command) {
            if (command == "TYPE I") binary = true;
            if (command.starts_with("SIZE") && !binary) return c.reply(refusal);
            script.handler()(c, command);
        });
        Attempt run(server.host(), server.port());
        EXPECT_TRUE(run.download(kLink, dir / "disk"));
        ASSERT_TRUE(server.wait_finished());
        Lines order = kFullOrder;
        order.insert(order.begin() + 1, {"TYPE I", "SIZE " + kLink});
        EXPECT_EQ(after_login(server), order);
        EXPECT_EQ(test::read_file(dir / "disk"), "0123456789");
    }
}

// The end of a plain transfer: the client closes the data connection once it has read its end,
// before NOOP, so that a server that waits for that close before it confirms the transfer never
// lingers. The server ends its sending side only, so it sees when the client closes.
TEST(DownloadCommands, PlainDataConnectionIsClosedBeforeTheNoop) {
    TempDir dir;
    Script script;
    script.data = "0123456789";
    script.transfer = [&](ScriptedConnection& c) {
        c.send_data(script.data);
        c.end_data();
    };
    bool closed_before_noop = false;
    ScriptedFtps server([&](ScriptedConnection& c, const std::string& command) {
        if (command != "NOOP") return script.handler()(c, command);
        closed_before_noop = c.client_closed_data();
        c.standard(command);
    });
    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, dir / "disk"));
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(after_login(server), kFullOrder);
    EXPECT_TRUE(closed_before_noop);
    EXPECT_EQ(test::read_file(dir / "disk"), "0123456789");
}

// Whoever can write into the plain-TCP data connection must not fill the image storage: the file
// never grows past what SIZE announced, whether the surplus comes in the same block as the last
// announced byte or after it, and on top of a resumed file or a fresh one.
TEST(DownloadCommands, BytesBeyondTheAnnouncedSizeAreRefused) {
    const std::string announced = random_bytes(3 * 1024 * 1024, 8);
    struct Case {
        const char* name;
        size_t already_there;
        std::vector<std::string> pieces;  // what the data connection sends, each taken in before the next
    };
    const std::vector<Case> cases = {
        {"one stream of 10 times the size", 0, {announced + random_bytes(27 * 1024 * 1024, 9)}},
        {"one byte more, after a pause", 0, {announced, "x"}},
        {"resumed, the surplus in the last block", 1000000, {announced.substr(1000000) + "surplus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string disk = dir / "disk";
        if (c.already_there > 0) {
            PartialMark(disk).write(kLink);
            test::write_file(disk, announced.substr(0, c.already_there));
        }
        Script script;
        script.size_reply = "213 " + std::to_string(announced.size());
        script.transfer = [&](ScriptedConnection& conn) {
            size_t sent = c.already_there;
            for (const auto& piece : c.pieces) {
                conn.send_data(piece);
                sent += piece.size();
                // Until the client has written all it may keep of it (the surplus, never).
                ASSERT_TRUE(test::wait_for_file_size(disk, std::min(sent, announced.size())));
            }
            conn.close_data();
        };
        ScriptedFtps server(script.handler());
        Attempt run(server.host(), server.port());
        EXPECT_FALSE(run.download(kLink, disk));
        const Lines lines = run.after_login();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "下载文件失败: the server sent more than the " + std::to_string(announced.size()) +
                                    " bytes that SIZE announced");
        EXPECT_EQ(lines[lines.size() - 2], progress("100.00"));
        for (const auto& line : lines) EXPECT_LE(progress_value(line), 100.0) << line;
        EXPECT_EQ(fs::file_size(disk), announced.size());
        EXPECT_TRUE(test::read_file(disk) == announced);
        EXPECT_TRUE(PartialMark(disk).marks(kLink));
        run.expect_checksum_of(disk);
    }
}

// The service vouches for the template's size: a SIZE above it is refused before a byte is
// written, whatever the server would send.
// The file must be what the service described, as the probe demanded: more could fill the image
// storage, less could only fail its checksum. Either is refused before anything is written.
TEST(DownloadCommands, OnlyAFileOfTheTemplatesSizeIsFetched) {
    const struct {
        size_t announced;
        std::string failure;
    } cases[] = {
        {4096, "SIZE announced 4096 bytes, more than the 1000 bytes of the template"},
        {999, "SIZE announced 999 bytes, the template has 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        TempDir dir;
        Script script;
        script.data = std::string(c.announced, 'x');
        ScriptedFtps server(script.handler());
        Attempt run(server.host(), server.port());
        run.expected = {"", 1000};
        EXPECT_FALSE(run.download(kLink, dir / "disk"));
        EXPECT_THAT(run.after_login().back(), HasSubstr("下载文件失败: " + c.failure));
        EXPECT_FALSE(fs::exists(dir / "disk"));
        ASSERT_TRUE(server.wait_finished());
        EXPECT_EQ(after_login(server), Lines({"SIZE " + kLink}));
    }
}

TEST(DownloadCommands, StalledDataConnectionTimesOut) {
    TempDir dir;
    Script script;
    script.data = "0123456789";
    script.transfer = [](ScriptedConnection& c) {
        c.send_data("0123");
        c.idle(10);  // until the client gives up and closes the control connection
    };
    ScriptedFtps server(script.handler());
    Attempt run(server.host(), server.port(), /*timeout=*/1);
    EXPECT_FALSE(run.download(kLink, dir / "disk"));
    const Lines lines = run.after_login();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], progress("40.00"));
    EXPECT_THAT(lines[2], HasSubstr("下载文件失败: "));
    EXPECT_THAT(lines[2], HasSubstr("timed out"));
    EXPECT_EQ(test::read_file(dir / "disk"), "0123");
    run.expect_checksum_of(dir / "disk");
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(after_login(server), Lines({"SIZE " + kLink, "TYPE I", "PASV", "REST 0", "RETR " + kLink}));
}

// ---------------------------------------------------------------------------------------------
// Never append to a file that is not our own partial download.

TEST(DownloadCommands, UnmarkedImageWithOldBesideItStaysByteForByte) {
    TempDir dir;
    const std::string disk = dir / "vps_123.qcow2";
    const std::string image = random_bytes(5000, 4);
    test::write_file(disk, image);
    test::write_file(disk + ".old", "the image of an earlier run");
    const auto modified = fs::last_write_time(disk);
    for (bool other_mark : {false, true}) {
        SCOPED_TRACE(other_mark ? "marked for another link file" : "unmarked");
        if (other_mark) PartialMark(disk).write("ln-vps-tmpl-other.qcow2");
        Script script;
        script.data = random_bytes(9000, 5);
        ScriptedFtps server(script.handler());
        Attempt run(server.host(), server.port());
        EXPECT_FALSE(run.download(kLink, disk));
        ASSERT_TRUE(server.wait_finished());
        EXPECT_EQ(after_login(server), Lines({"SIZE " + kLink}));
        const Lines lines = run.after_login();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], kDirectoryLine);
        EXPECT_THAT(lines[1], HasSubstr("下载文件失败: " + disk + " already holds 5000 bytes"));
        EXPECT_THAT(lines[1], HasSubstr("Move it away"));
        EXPECT_TRUE(test::read_file(disk) == image);
        EXPECT_EQ(fs::last_write_time(disk), modified);
    }
}

TEST(DownloadCommands, EmptyUnmarkedFileIsStartedAndMarked) {
    TempDir dir;
    const std::string disk = dir / "vps_123.qcow2";
    test::write_file(disk, "");
    PartialMark(disk).write("ln-vps-tmpl-other.qcow2");
    Script script;
    script.data = "0123456789";
    ScriptedFtps server(script.handler());
    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, disk));
    EXPECT_EQ(test::read_file(disk), "0123456789");
    EXPECT_TRUE(PartialMark(disk).marks(kLink));
}

// A download killed with SIGKILL mid-transfer leaves a marked partial file; a rerun continues it.
TEST(DownloadInterrupted, KilledDownloadIsCompletedByARerun) {
    const std::string content = random_bytes(3 * 1024 * 1024 + 99, 6);
    const size_t sent_before_kill = 700000;
    TempDir dir;
    const std::string disk = dir / "vps_123.qcow2";
    {
        Script script;
        script.data = content;
        script.transfer = [&](ScriptedConnection& c) {
            c.send_data(content.substr(0, sent_before_kill));
            c.idle(15);  // until the killed client's connections close
        };
        ScriptedFtps server(script.handler());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Attempt run(server.host(), server.port());
            run.download(kLink, disk);
            ::_exit(0);
        }
        // Kill it once every byte sent has been written: it then waits in a receive.
        test::wait_for_file_size(disk, sent_before_kill);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(server.wait_finished());
    }
    ASSERT_EQ(fs::file_size(disk), sent_before_kill);
    ASSERT_TRUE(PartialMark(disk).marks(kLink));
    test::write_file(disk + ".old", "the image set aside by the first run");

    PureFtpd server;
    server.put_file(kLink, content);
    Attempt run(server.host(), server.port());
    EXPECT_TRUE(run.download(kLink, disk));
    const Lines lines = run.after_login();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_GT(progress_value(lines[1]), 100.0 * sent_before_kill / content.size());
    EXPECT_EQ(lines.back(), progress("100.00"));
    EXPECT_TRUE(test::read_file(disk) == content);
}

// ---------------------------------------------------------------------------------------------

TEST(Download, SessionThatCannotBeOpenedEndsTheTool) {
    TempDir dir;
    const test::RefusingPort refusing;
    Attempt run("127.0.0.1", refusing.port());
    const auto downloaded = run.download(kLink, dir / "disk");
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(run.no_session);
    EXPECT_THAT(run.lines(), ElementsAre("make a object"));
    EXPECT_THAT(run.capture.stderr_text(), ::testing::StartsWith("Coonnect Failed - "));
    EXPECT_THAT(run.capture.stderr_text(), ::testing::EndsWith("\nConnect Failed\n"));
    EXPECT_FALSE(fs::exists(dir / "disk"));
}

TEST(Download, LoginRefusedEndsTheTool) {
    PureFtpd server;
    TempDir dir;
    Attempt run(server.host(), server.port());
    const auto downloaded = run.download(kLink, dir / "disk", "alice", "wrong");
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(run.no_session);
    EXPECT_THAT(run.lines(), ElementsAre("make a object", "Connect Success"));
    EXPECT_THAT(run.capture.stderr_text(), ::testing::EndsWith("\nLogin Faild\n"));
    EXPECT_THAT(run.capture.stderr_text(), ::testing::Not(HasSubstr("wrong")));
}

// The waits between attempts and the bound on attempts in a row without a new byte.
TEST(DownloadRetries, WaitsDoubleToAMinuteAndBytesStartTheCountOver) {
    struct Step {
        bool brought_bytes;
        std::optional<int> wait;  // nothing: the attempts are spent
        int retry;
    };
    const auto run = [](int allowed, const std::vector<Step>& steps) {
        DownloadRetries retries(allowed);
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("attempt " + std::to_string(i + 1));
            EXPECT_EQ(retries.after_failed_attempt(steps[i].brought_bytes), steps[i].wait);
            if (steps[i].wait) {
                EXPECT_EQ(retries.retry(), steps[i].retry);
            }
        }
    };
    {
        SCOPED_TRACE("nothing ever arrives");
        std::vector<Step> steps;
        int i = 1;
        for (const int wait : {1, 2, 4, 8, 16, 32, 60, 60, 60, 60}) steps.push_back({false, wait, i++});
        steps.push_back({false, std::nullopt, 0});
        run(10, steps);
    }
    {
        SCOPED_TRACE("an attempt with bytes resets the count and the wait");
        run(3, {{false, 1, 1}, {false, 2, 2}, {true, 1, 1}, {false, 2, 2}, {false, 4, 3}, {false, std::nullopt, 0}});
    }
    {
        SCOPED_TRACE("0 turns retrying off, bytes or not");
        run(0, {{true, std::nullopt, 0}, {false, std::nullopt, 0}});
    }
}

}  // namespace
}  // namespace vmr
