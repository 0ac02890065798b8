#include "transfer/ftps_session.hpp"

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/pure_ftpd.hpp"
#include "peers/scripted_ftps.hpp"
#include "run/real_operations.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/result_text.hpp"
#include "support/test_ca.hpp"

namespace vmr {
namespace {

using test::ConsoleCapture;
using test::PureFtpd;
using test::ScriptedConnection;
using test::ScriptedFtps;
using test::failure_of;
using test::test_ca;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Lines = std::vector<std::string>;

const Lines kLoggedIn = {"make a object", "Connect Success", "login Success", "retrun 1"};
const Lines kConnectFailed = {"make a object"};
const Lines kLoginFailed = {"make a object", "Connect Success"};

// One ConnectFTP call with its own console, as the probe and the download make it.
struct Attempt {
    explicit Attempt(int timeout = 10, std::string ca_file = test_ca().ca_pem) {
        settings.ftp_timeout = timeout;
        settings.ftp_ca_file = std::move(ca_file);
    }
    Result<FtpsSession> connect(const std::string& host, int port, const std::string& user,
                                const std::string& password) {
        MyFTP ftp(capture.console, settings);
        return ftp.ConnectFTP(host, port, user, password);
    }
    ConsoleCapture capture;
    FtpsSettings settings;
};

// Script pieces: a command's verb answered in a given way, the rest as usual.
ScriptedFtps::OnCommand answer(const std::string& verb, std::function<void(ScriptedConnection&)> action) {
    return [verb, action](ScriptedConnection& c, const std::string& command) {
        if (command.substr(0, command.find(' ')) == verb)
            action(c);
        else
            c.standard(command);
    };
}
ScriptedFtps::OnCommand answer(const std::string& verb, const std::string& reply) {
    return answer(verb, [reply](ScriptedConnection& c) { c.reply(reply); });
}
ScriptedFtps::OnConnect greet_with(const std::string& raw) {
    return [raw](ScriptedConnection& c) { c.send(raw); };
}

struct ScriptedCase {
    const char* name;
    ScriptedFtps::OnConnect on_connect;
    ScriptedFtps::OnCommand on_command;
    std::string user, password;
    int status;
    Lines commands;      // every line that reached the server, in order
    Lines stdout_lines;  // the exact plain lines
    std::string stderr_text;  // the exact error output; for our own messages, its beginning
    bool stderr_exact = true;
    int timeout = 10;
};

TEST(ConnectFtp, AgainstAScriptedServer) {
    const std::string overlong = "220 " + std::string(9000, 'x') + "\r\n";
    const ScriptedCase cases[] = {
        {"plain login", ScriptedFtps::greet, ScriptedFtps::standard, "alice", "secret", 1,
         {"AUTH TLS", "USER alice", "PASS secret"}, kLoggedIn, ""},
        {"multi-line greeting ended by lone LF", greet_with("220-Welcome\n220-to the test\n220 ready\n"),
         ScriptedFtps::standard, "alice", "secret", 1, {"AUTH TLS", "USER alice", "PASS secret"}, kLoggedIn, ""},
        {"multi-line greeting by lone CR, AUTH TLS only after its last line",
         [](ScriptedConnection& c) {
             c.send("220-Welcome\r220-still greeting\r");
             EXPECT_FALSE(c.client_spoke(0.3)) << "the client spoke before the greeting ended";
             c.send("220 ready\r");  // no LF follows: the client must not wait for one
         },
         ScriptedFtps::standard, "alice", "secret", 1, {"AUTH TLS", "USER alice", "PASS secret"}, kLoggedIn, ""},
        {"421 greeting", greet_with("421-Too many users\r\n421 try later\r\n"), ScriptedFtps::standard, "alice",
         "secret", 0, {}, kConnectFailed, "Coonnect Failed - 421-Too many users\n421 try later\n"},
        {"greeting that is no reply", greet_with("hello\r\n"), ScriptedFtps::standard, "alice", "secret", 0, {},
         kConnectFailed, "Coonnect Failed - hello\n"},
        {"over-long greeting line", greet_with(overlong), ScriptedFtps::standard, "alice", "secret", 0, {},
         kConnectFailed, "Coonnect Failed - a reply line is longer than 8192 characters\n"},
        {"never greets", [](ScriptedConnection&) {}, ScriptedFtps::standard, "alice", "secret", 0, {}, kConnectFailed,
         "Coonnect Failed - receive: timed out after 1 seconds\n", true, 1},
        {"closes instead of greeting", [](ScriptedConnection& c) { c.drop(); }, ScriptedFtps::standard, "alice",
         "secret", 0, {}, kConnectFailed, "Coonnect Failed - the server closed the connection while a reply was awaited\n"},
        {"AUTH TLS refused with 500", ScriptedFtps::greet, answer("AUTH", "500 This security scheme is not implemented"),
         "alice", "secret", 0, {"AUTH TLS"}, kLoginFailed,
         "Login Failed - 500 This security scheme is not implemented\n"},
        {"AUTH TLS refused with a multi-line 534", ScriptedFtps::greet,
         answer("AUTH", "534-Policy says no\r\n534 no TLS here"), "alice", "secret", 0, {"AUTH TLS"}, kLoginFailed,
         "Login Failed - 534-Policy says no\n534 no TLS here\n"},
        {"AUTH TLS answered 334", ScriptedFtps::greet, answer("AUTH", "334 ADAT needed"), "alice", "secret", 0,
         {"AUTH TLS"}, kLoginFailed, "Login Failed - 334 ADAT needed\n"},
        {"no handshake after 234", ScriptedFtps::greet,
         answer("AUTH", [](ScriptedConnection& c) { c.reply("234 go"); c.idle(5); }), "alice", "secret", 0,
         {"AUTH TLS"}, kLoginFailed, "Login Failed - TLS handshake: timed out after 1 seconds\n", true, 1},
        {"234 split between its CR and its LF", ScriptedFtps::greet,
         answer("AUTH",
                [](ScriptedConnection& c) {
                    c.send("234 go\r");
                    EXPECT_FALSE(c.client_spoke(0.3)) << "the client started TLS before the reply's LF";
                    c.send("\n");
                    c.start_tls();
                }),
         "alice", "secret", 1, {"AUTH TLS", "USER alice", "PASS secret"}, kLoggedIn, ""},
        {"234 ended by a lone CR", ScriptedFtps::greet,
         answer("AUTH",
                [](ScriptedConnection& c) {
                    c.send("234 go\r");
                    c.start_tls();
                }),
         "alice", "secret", 1, {"AUTH TLS", "USER alice", "PASS secret"}, kLoggedIn, ""},
        {"plain text after the CR of the 234 reply", ScriptedFtps::greet,
         answer("AUTH",
                [](ScriptedConnection& c) {
                    c.send("234 go\r");
                    c.client_spoke(0.3);
                    c.send("230 injected\r\n");
                    c.idle(3);
                }),
         "alice", "secret", 0, {"AUTH TLS"}, kLoginFailed,
         "Login Failed - the server sent data after its AUTH TLS reply, before the TLS handshake\n"},
        {"plain text after the 234 reply", ScriptedFtps::greet, answer("AUTH", "234 go\r\n230 injected"), "alice",
         "secret", 0, {"AUTH TLS"}, kLoginFailed,
         "Login Failed - the server sent data after its AUTH TLS reply, before the TLS handshake\n"},
        {"USER answered 230: no PASS", ScriptedFtps::greet, answer("USER", "230 welcome"), "alice", "secret", 1,
         {"AUTH TLS", "USER alice"}, kLoggedIn, ""},
        {"USER refused", ScriptedFtps::greet, answer("USER", "530 unknown user"), "alice", "secret", 0,
         {"AUTH TLS", "USER alice"}, kLoginFailed, "Login Failed - 530 unknown user\n"},
        {"USER answered 150", ScriptedFtps::greet, answer("USER", "150 odd"), "alice", "secret", 0,
         {"AUTH TLS", "USER alice"}, kLoginFailed, "Login Failed - 150 odd\n"},
        {"wrong password", ScriptedFtps::greet, answer("PASS", "530 Login authentication failed"), "alice", "wrong", 0,
         {"AUTH TLS", "USER alice", "PASS wrong"}, kLoginFailed, "Login Failed - 530 Login authentication failed\n"},
        {"PASS answered 332 then ACCT", ScriptedFtps::greet, answer("PASS", "332 Need account for login"), "alice",
         "secret", 1, {"AUTH TLS", "USER alice", "PASS secret", "ACCT "}, kLoggedIn, ""},
        {"ACCT answered 332 again", ScriptedFtps::greet,
         [](ScriptedConnection& c, const std::string& command) {
             if (command.rfind("PASS", 0) == 0 || command.rfind("ACCT", 0) == 0)
                 c.reply("332 Need account");
             else
                 c.standard(command);
         },
         "alice", "secret", 0, {"AUTH TLS", "USER alice", "PASS secret", "ACCT "}, kLoginFailed,
         "Login Failed - 332 Need account\n"},
        {"connection lost after USER", ScriptedFtps::greet, answer("USER", [](ScriptedConnection& c) { c.drop(); }),
         "alice", "secret", 0, {"AUTH TLS", "USER alice"}, kLoginFailed,
         "Login Failed - the server closed the connection while a reply was awaited\n"},
        {"anonymous with empty password", ScriptedFtps::greet, ScriptedFtps::standard, "", "", 1,
         {"AUTH TLS", "USER anonymous", "PASS anonymous@"}, kLoggedIn, ""},
        {"anonymous named, password -", ScriptedFtps::greet, ScriptedFtps::standard, "anonymous", "-", 1,
         {"AUTH TLS", "USER anonymous", "PASS -anonymous@"}, kLoggedIn, ""},
        {"anonymous with a password of its own", ScriptedFtps::greet, ScriptedFtps::standard, "", "me@example.org", 1,
         {"AUTH TLS", "USER anonymous", "PASS me@example.org"}, kLoggedIn, ""},
        {"Latin-1 password goes out as Latin-1", ScriptedFtps::greet, ScriptedFtps::standard, "j\xc3\xbcrgen",
         "p\xc3\xa4sswort", 1, {"AUTH TLS", "USER j\xfcrgen", "PASS p\xe4sswort"}, kLoggedIn, ""},
        {"password outside ISO 8859-1", ScriptedFtps::greet, ScriptedFtps::standard, "alice", "s\xe2\x82\xac" "cret", 0,
         {"AUTH TLS", "USER alice"}, kLoginFailed,
         "Login Failed - PASS not sent: the command holds a character outside ISO 8859-1\n"},
        {"password with a line break", ScriptedFtps::greet, ScriptedFtps::standard, "alice", "secret\r\nDELE x", 0,
         {"AUTH TLS", "USER alice"}, kLoginFailed, "Login Failed - PASS not sent: the command holds a line break\n"},
        {"user name outside ISO 8859-1", ScriptedFtps::greet, ScriptedFtps::standard, "\xe7\x94\xa8\xe6\x88\xb7",
         "secret", 0, {"AUTH TLS"}, kLoginFailed,
         "Login Failed - USER not sent: the command holds a character outside ISO 8859-1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtps server(c.on_command, c.on_connect);
        Attempt attempt(c.timeout);
        auto result = attempt.connect(server.host(), server.port(), c.user, c.password);
        const int status = result ? 1 : 0;
        const std::string failure = failure_of(result).value_or("");
        result = fail("closed");  // closes the connection, so that the server's side ends too
        ASSERT_TRUE(server.wait_finished());

        EXPECT_EQ(status, c.status);
        EXPECT_EQ(failure, c.status == 1 ? "" : c.stdout_lines.size() == 1 ? "Connect Failed" : "Login Faild");
        EXPECT_EQ(server.commands(), c.commands);
        EXPECT_EQ(attempt.capture.lines(), c.stdout_lines);
        EXPECT_EQ(attempt.capture.stderr_text(), c.stderr_text);
        if (!c.password.empty() && c.password != "-") {
            EXPECT_THAT(attempt.capture.stdout_text() + attempt.capture.stderr_text(),
                        ::testing::Not(HasSubstr(c.password)));
        }
    }
}

TEST(ConnectFtp, SessionCommandsAndQuit) {
    ScriptedFtps server([](ScriptedConnection& c, const std::string& command) {
        if (command == "SIZE x") {
            c.reply("213 42");
        } else if (command == "RETR x") {
            c.reply("150 here it comes");
        } else if (command == "NOOP") {
            c.reply("226-Transfer complete\r\n226 bye bye");
            c.reply("200 Zzz");
        } else if (command == "STAT") {
            c.reply("421 shutting down");
        } else {
            c.standard(command);
        }
    });
    Attempt attempt;
    auto result = attempt.connect(server.host(), server.port(), "alice", "secret");
    ASSERT_TRUE(result);
    FtpsSession& session = *result;
    EXPECT_EQ(session.address_family(), AF_INET);
    EXPECT_EQ(session.timeout_seconds(), 10);

    EXPECT_EQ(session.SendCommand("SIZE x"), "213 42");
    EXPECT_EQ(session.SendCommand("RETR x"), "150 here it comes");
    EXPECT_THROW(session.SendCompletionCommand("RETR x"), FtpError);  // class 1 is no completion
    EXPECT_EQ(session.SendCompletionCommand("NOOP"), "226-Transfer complete\n226 bye bye");
    EXPECT_EQ(session.ReadCompletionReply(), "200 Zzz");
    try {
        session.SendCommand("STAT");
        ADD_FAILURE() << "a 421 reply was accepted";
    } catch (const FtpError& e) {
        EXPECT_STREQ(e.what(), "421 shutting down");
    }
    EXPECT_THROW(session.SendCommand("PASS \xe2\x82\xac"), FtpError);
    session.Quit();
    EXPECT_THROW(session.SendCommand("NOOP"), FtpError);  // a closed session stays closed
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(server.commands(), (Lines{"AUTH TLS", "USER alice", "PASS secret", "SIZE x", "RETR x", "RETR x", "NOOP",
                                        "STAT", "QUIT"}));
}

TEST(ConnectFtp, QuitRefusedStillClosesTheConnection) {
    ScriptedFtps server(answer("QUIT", "500 not now"));
    Attempt attempt;
    auto result = attempt.connect(server.host(), server.port(), "alice", "secret");
    ASSERT_TRUE(result);
    try {
        result->Quit();
        ADD_FAILURE() << "a refused QUIT passed";
    } catch (const FtpError& e) {
        EXPECT_STREQ(e.what(), "500 not now");
    }
    // The server sees the connection end although it never closed it itself.
    EXPECT_TRUE(server.wait_finished(1, 5));
}

// Which name the TLS hello carries and which address family the session reports.
TEST(ConnectFtp, ServerNameOnlyForHostNames) {
    struct Case {
        std::string host;
        bool ipv6;
        std::string server_name;
        int family;
    };
    const Case cases[] = {{"localhost", false, "localhost", AF_INET},
                          {"127.0.0.1", false, "", AF_INET},
                          {"::1", true, "", AF_INET6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        test::ScriptedFtpsOptions options;
        options.ipv6 = c.ipv6;
        ScriptedFtps server(ScriptedFtps::standard, ScriptedFtps::greet, options);
        Attempt attempt;
        auto result = attempt.connect(c.host, server.port(), "alice", "secret");
        ASSERT_TRUE(result) << attempt.capture.stderr_text();
        EXPECT_EQ(result->address_family(), c.family);
        EXPECT_EQ(server.server_names(), Lines{c.server_name});
    }
}

// A certificate that is not to be trusted ends the login before USER, whoever serves it.
TEST(ConnectFtp, UntrustedCertificatesStopBeforeUser) {
    struct Case {
        const char* name;
        std::string cert, key, ca_file, host, reason;
    };
    const auto& ca = test_ca();
    const Case cases[] = {
        {"unknown CA", ca.untrusted_pem, ca.untrusted_key, ca.ca_pem, "127.0.0.1", "unable to get local issuer"},
        {"system store only", ca.server_pem, ca.server_key, "", "127.0.0.1", "unable to get local issuer"},
        {"other host name", ca.wrong_name_pem, ca.wrong_name_key, ca.ca_pem, "localhost", "mismatch"},
        {"no IP address entry", ca.wrong_name_pem, ca.wrong_name_key, ca.ca_pem, "127.0.0.1", "mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedFtpsOptions options;
        options.cert_file = c.cert;
        options.key_file = c.key;
        ScriptedFtps server(ScriptedFtps::standard, ScriptedFtps::greet, options);
        Attempt attempt(10, c.ca_file);
        auto result = attempt.connect(c.host, server.port(), "alice", "secret");
        ASSERT_TRUE(server.wait_finished());
        EXPECT_FALSE(result);
        EXPECT_EQ(failure_of(result), "Login Faild");
        EXPECT_EQ(server.commands(), Lines{"AUTH TLS"});
        EXPECT_EQ(attempt.capture.lines(), kLoginFailed);
        EXPECT_THAT(attempt.capture.stderr_text(), StartsWith("Login Failed - TLS handshake with " + c.host +
                                                              " failed: certificate verify failed: "));
        EXPECT_THAT(attempt.capture.stderr_text(), HasSubstr(c.reason));
    }
}

TEST(ConnectFtp, UnreadableCaFileFailsTheLogin) {
    ScriptedFtps server;
    Attempt attempt(10, "/nonexistent/ca.pem");
    auto result = attempt.connect(server.host(), server.port(), "alice", "secret");
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(failure_of(result), "Login Faild");
    EXPECT_EQ(server.commands(), Lines{"AUTH TLS"});
    EXPECT_THAT(attempt.capture.stderr_text(),
                StartsWith("Login Failed - cannot load the trusted certificates from /nonexistent/ca.pem: "));
}

TEST(ConnectFtp, UnreachableServer) {
    struct Case {
        std::string host;
        int port;
        std::string message;
    };
    const test::RefusingPort refusing;
    const int closed = refusing.port();
    const Case cases[] = {
        {"127.0.0.1", closed, "Coonnect Failed - connect to 127.0.0.1 port " + std::to_string(closed) +
                                  ": Connection refused\n"},
        {"no-such-host.invalid", 21, "Coonnect Failed - cannot resolve no-such-host.invalid: "},
    };
    for (const auto& c : cases) {
        Attempt attempt;
        auto result = attempt.connect(c.host, c.port, "alice", "secret");
        EXPECT_FALSE(result);
        EXPECT_EQ(failure_of(result), "Connect Failed");
        EXPECT_EQ(attempt.capture.lines(), kConnectFailed);
        EXPECT_THAT(attempt.capture.stderr_text(), StartsWith(c.message));
    }
}

// The real server, as an operator's probe meets it.
class PureFtpdLogin : public ::testing::Test {};

TEST_F(PureFtpdLogin, ProbeSucceedsOverEitherFamilyAndByName) {
    struct Case {
        bool ipv6;
        std::string host;  // empty: the server's own address
        int family;
    };
    const Case cases[] = {{false, "", AF_INET}, {false, "localhost", AF_INET}, {true, "", AF_INET6}};
    for (const auto& c : cases) {
        PureFtpd::Options options;
        options.ipv6 = c.ipv6;
        PureFtpd server(options);
        const std::string host = c.host.empty() ? server.host() : c.host;
        SCOPED_TRACE(host);
        Attempt attempt;
        auto result = attempt.connect(host, server.port(), "alice", "secret");
        ASSERT_TRUE(result) << attempt.capture.stderr_text();
        EXPECT_EQ(attempt.capture.lines(), kLoggedIn);
        EXPECT_EQ(attempt.capture.stderr_text(), "");
        EXPECT_EQ(result->address_family(), c.family);
        EXPECT_NO_THROW(result->Quit());
    }
}

TEST_F(PureFtpdLogin, WrongPasswordIsRefused) {
    PureFtpd server;
    Attempt attempt;
    auto result = attempt.connect(server.host(), server.port(), "alice", "not-the-password");
    EXPECT_FALSE(result);
    EXPECT_EQ(failure_of(result), "Login Faild");
    EXPECT_EQ(attempt.capture.lines(), kLoginFailed);
    EXPECT_THAT(attempt.capture.stderr_text(), StartsWith("Login Failed - 530 "));
    EXPECT_THAT(attempt.capture.stderr_text(), ::testing::Not(HasSubstr("not-the-password")));
}

TEST_F(PureFtpdLogin, UntrustedOrMisnamedCertificateFails) {
    const auto& ca = test_ca();
    struct Case {
        const char* name;
        std::string cert, key, ca_file;
    };
    const Case cases[] = {{"unrelated CA", ca.server_pem, ca.server_key, ca.other_ca_pem},
                          {"other host", ca.wrong_name_pem, ca.wrong_name_key, ca.ca_pem}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PureFtpd::Options options;
        options.cert_file = c.cert;
        options.key_file = c.key;
        PureFtpd server(options);
        Attempt attempt(10, c.ca_file);
        auto result = attempt.connect(server.host(), server.port(), "alice", "secret");
        EXPECT_EQ(failure_of(result), "Login Faild");
        EXPECT_EQ(attempt.capture.lines(), kLoginFailed);
        EXPECT_THAT(attempt.capture.stderr_text(), HasSubstr("certificate verify failed"));
    }
}

// The probe as the run calls it: connect, then QUIT.
TEST(ProbeWiring, ConnectsAndQuitsThroughRealOperations) {
    PureFtpd server;
    ConsoleCapture capture;
    test::FakeClock clock;
    RunSettings settings;
    settings.ftp_server = server.host();
    settings.ftp_port = server.port();
    settings.ftp_ca_file = test_ca().ca_pem;
    RealOperations ops(settings, capture.console, clock);

    EXPECT_EQ(failure_of(ops.connect_probe("alice", "wrong")), "Login Faild");
    EXPECT_EQ(failure_of(ops.connect_probe("alice", "secret")), std::nullopt);
    EXPECT_EQ(failure_of(ops.quit_probe()), std::nullopt);  // only a 2xx answer to QUIT gives this
    EXPECT_EQ(failure_of(ops.quit_probe()), "no FTP session to end");
    EXPECT_EQ(capture.lines(), (Lines{"make a object", "Connect Success", "make a object", "Connect Success",
                                      "login Success", "retrun 1"}));
}

TEST(ProbeWiring, QuitReachesTheServer) {
    struct Case {
        ScriptedFtps::OnCommand script;
        std::optional<std::string> quit_failure;
    };
    const Case cases[] = {{ScriptedFtps::standard, std::nullopt}, {answer("QUIT", "500 not now"), "500 not now"}};
    for (const auto& c : cases) {
        ScriptedFtps server(c.script);
        ConsoleCapture capture;
        test::FakeClock clock;
        RunSettings settings;
        settings.ftp_server = server.host();
        settings.ftp_port = server.port();
        settings.ftp_ca_file = test_ca().ca_pem;
        RealOperations ops(settings, capture.console, clock);
        ASSERT_EQ(failure_of(ops.connect_probe("alice", "secret")), std::nullopt);
        EXPECT_EQ(failure_of(ops.quit_probe()), c.quit_failure);
        ASSERT_TRUE(server.wait_finished());  // the connection is closed either way
        EXPECT_EQ(server.commands(), (Lines{"AUTH TLS", "USER alice", "PASS secret", "QUIT"}));
    }
}

TEST(Splitpath, CutsAtTheLastSlash) {
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
        {"/ftp-download/ln-vps-tmpl-vps_123.qcow2", {"/ftp-download/", "ln-vps-tmpl-vps_123.qcow2"}},
        {"/ftp-download/a/b.qcow2", {"/ftp-download/a/", "b.qcow2"}},
        {"b.qcow2", {"", "b.qcow2"}},
        {"/ftp-download/", {"/ftp-download/", ""}},
        {"", {"", ""}},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(MyFTP::splitpath(path), expected) << path;
}

}  // namespace
}  // namespace vmr
