// The service client against a real HTTPS server on loopback that answers each path from a
// script and records every request; and step 1 of the run driven through that client.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "peers/fake_operations.hpp"
#include "peers/service_daemon.hpp"
#include "run/clone_run.hpp"
#include "support/child.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"
#include "transfer/https_post.hpp"
#include "transfer/service_client.hpp"

namespace vmr {
namespace {

using test::green;
using test::red;

constexpr const char* kUser = "vmr-client";
// The blank and the colon are deliberate test input: in Basic credentials the first colon ends the
// user name, and a later one belongs to the password.
constexpr const char* kPassword = "pa55 word:x";
constexpr const char* kBasic = "Basic dm1yLWNsaWVudDpwYTU1IHdvcmQ6eA==";  // base64 of user:password
constexpr const char* kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kMd5Reply = std::string(R"({"md5": ")") + kMd5 + R"("})";

// The rows below fill this by position, as in {200, "", true} for a stalled answer, so the order
// of the fields matters.
struct Answer {
    int status = 200;
    std::string body;
    bool stall = false;  // never answer, until the server goes
};

// Holds copies of the request's parts, because the server's own request object does not outlive
// the handler.
struct Recorded {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
};

// An HTTPS server that answers each path with the next answer of its script (the last one
// repeats) and keeps every request it got.
class ScriptedService {
public:
    ScriptedService(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
        if (!server_.is_valid()) throw std::runtime_error("cannot load the test certificate " + cert);
        // One pattern takes the POST requests for every path, so requests() shows POST traffic and
        // nothing else.
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        // Binding comes before the thread starts, so the port is known once the constructor
        // returns and url() can use it. Letting the system choose the port avoids clashes between
        // tests running at once.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot listen on loopback");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing before the accept loop runs, so the loop must be running first.
        if (!test::poll_until([this] { return server_.is_running(); })) throw std::runtime_error("the server does not run");
    }
    // The flag is set under the mutex so that a stalled handler cannot miss it between testing its
    // condition and going to sleep. Waking the handlers before stop and join keeps the join from
    // waiting out their time limit. The join comes last because the server thread uses the members
    // that are destroyed next.
    ~ScriptedService() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        server_.stop();
        thread_.join();
    }

    // Replaces whatever is left of the path's earlier script. The recorded requests are not
    // cleared, so a test that scripts a path repeatedly sees running totals.
    void script(const std::string& path, std::deque<Answer> answers) {
        std::lock_guard lock(mutex_);
        scripts_[path] = std::move(answers);
    }
    // Returns a copy taken under the lock, which stays valid while the server goes on recording.
    std::vector<Recorded> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The host is a parameter because the client checks it against the certificate; the same
    // server can be addressed by name or by IP address.
    std::string url(const std::string& host = "localhost") const { return "https://" + host + ":" + std::to_string(port_); }

private:
    // Runs on the server's threads. The request is recorded before an answer is chosen, so
    // unscripted and stalled requests are counted too.
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        requests_.push_back({req.method, req.path, req.headers, req.body});
        // Looking up an unknown path creates an empty script for it, which then leads to the 404
        // below.
        auto& answers = scripts_[req.path];
        if (answers.empty()) {
            res.status = 404;
            res.set_content("no script for " + req.path, "text/plain");
            return;
        }
        // Copied, because pop_front destroys the front element. With a script of 503 and 200 the
        // first request removes the 503, and the 200 then stays for all later ones.
        const Answer next = answers.front();
        if (answers.size() > 1) answers.pop_front();
        // The wait gives up the mutex while it sleeps, so the test can still read the requests and
        // the destructor can set the flag.
        if (next.stall) {
            // A deliberately stalled peer: it answers nothing until the test ends it; the limit only
            // keeps a broken test from hanging.
            released_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
            return;
        }
        res.status = next.status;
        // A client that follows redirects needs a target; without one the redirect row could not
        // tell following from not following.
        if (next.status >= 300 && next.status < 400) res.set_header("Location", url() + "/elsewhere");
        res.set_content(next.body, "application/json");
    }

    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    // Guards stopping_, scripts_ and requests_, which the test thread and the server's threads
    // share.
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::map<std::string, std::deque<Answer>> scripts_;
    std::vector<Recorded> requests_;
};

// Gives each test a running scripted server, settings that point at it, a captured console and a
// fake clock. Tests add a script, change settings where needed and then ask client() for a client.
class ServiceClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "*", 1);  // a proxy from the environment must not see loopback tests
        start(test::test_ca().server_pem, test::test_ca().server_key);
    }
    // Runs after each test of the fixture and looks for the password in the shared capture. Tests
    // that make their own ConsoleCapture are not covered by it.
    void TearDown() override {
        EXPECT_EQ(capture.stdout_text().find(kPassword), std::string::npos);
        EXPECT_EQ(capture.stderr_text().find(kPassword), std::string::npos);
    }

    // The old server is stopped before the new one is made. A new server has a new port, so the
    // address is set again; the other settings are reset as well, which means a test must make its
    // own changes after this call.
    void start(const std::string& cert, const std::string& key) {
        service.reset();
        service = std::make_unique<ScriptedService>(cert, key);
        settings.service_base_url = service->url();
        settings.service_user = kUser;
        settings.service_password = kPassword;
        settings.service_ca_file = test::test_ca().ca_pem;
        settings.service_timeout = 5;
    }
    // Builds a new client from the settings as they stand at the call, so a change made earlier in
    // the test takes effect.
    ServiceClient client() { return ServiceClient(settings, capture.console, clock); }
    std::vector<std::string> lines() const { return capture.lines(); }

    std::unique_ptr<ScriptedService> service;
    RunSettings settings;
    test::ConsoleCapture capture;
    test::FakeClock clock;
};

// The marker keeps a missing header apart from an empty one. A header sent twice would yield a
// single value here, which is why some tests count the headers too.
std::string header(const Recorded& r, const std::string& name) {
    const auto found = r.headers.find(name);
    return found == r.headers.end() ? "<absent>" : found->second;
}

// With position 0, rfind tries a match at the start of the text and nowhere else.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(RequestBody, IsPureAsciiJsonWithOneBlankAfterTheColon) {
    const struct {
        std::string name;
        std::string body;
    } cases[] = {
        {"vps_123.qcow2", R"({"file_name": "vps_123.qcow2"})"},
        {"", R"({"file_name": ""})"},
        {"a\"b\\c/d e~", R"({"file_name": "a\"b\\c/d e~"})"},
        {"\b\f\n\r\t", R"({"file_name": "\b\f\n\r\t"})"},
        {std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'), R"({"file_name": "\u0001\u001f\u007f\u0000"})"},
        {"模板é.img", R"({"file_name": "\u6a21\u677f\u00e9.img"})"},
        {"\u00a0\u3000\ufeff", R"({"file_name": "\u00a0\u3000\ufeff"})"},
        {"\U0001F600\U0010FFFF", R"({"file_name": "\ud83d\ude00\udbff\udfff"})"},
        // Not UTF-8: every byte that does not start a valid sequence stands for U+FFFD.
        {"a\xff" "b", R"({"file_name": "a\ufffdb"})"},
        {"\xe4\xbd", R"({"file_name": "\ufffd\ufffd"})"},
        {"\xc0\xaf", R"({"file_name": "\ufffd\ufffd"})"},
        {"\xed\xa0\x80", R"({"file_name": "\ufffd\ufffd\ufffd"})"},
        {"\xf4\x90\x80\x80", R"({"file_name": "\ufffd\ufffd\ufffd\ufffd"})"},
        {"\xe9vps.img", R"({"file_name": "\ufffdvps.img"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_body(c.name), c.body) << c.name;
        // Parsing the expected text guards the table itself: a row that is no valid JSON would
        // throw here.
        EXPECT_EQ(Json::parse(c.body)["file_name"].is_string(), true);
    }
    // Fifteen characters up to the opening quote of the value, thirteen for the name and two to
    // close make 30, the Content-Length the submit test expects.
    EXPECT_EQ(request_body("vps_123.qcow2").size(), 30u);
}

TEST_F(ServiceClientTest, SubmitAcceptedWithJsonSendsOneAuthenticatedRequestAndPrintsNothing) {
    service->script("/submit_md5", {{202, R"({"state": "queued", "n": 1})"}});
    const auto reply = client().caculate_template_md5("vps_123.qcow2");

    ASSERT_TRUE(reply);
    // "state" stays before "n", so the parsed reply keeps the order of the service's keys and does
    // not sort them.
    EXPECT_EQ(reply->dump(), R"({"state":"queued","n":1})");
    EXPECT_EQ(capture.stdout_text(), "");

    const auto requests = service->requests();
    // Fatal, because the next line takes the first element.
    ASSERT_EQ(requests.size(), 1u) << "credentials go with the first request, not after a challenge";
    const Recorded& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/submit_md5");
    EXPECT_EQ(r.body, R"({"file_name": "vps_123.qcow2"})");
    // Counted separately, as header() would not reveal a second Content-Type line.
    EXPECT_EQ(r.headers.count("Content-Type"), 1u);
    EXPECT_EQ(header(r, "Content-Type"), ("application/json"));
    EXPECT_EQ(header(r, "Authorization"), (kBasic));
    EXPECT_EQ(header(r, "Content-Length"), ("30"));
    // The body goes out plainly, with a known length: no waiting for leave to send it, no
    // compression and no chunks.
    EXPECT_EQ(r.headers.count("Expect"), 0u);
    EXPECT_EQ(r.headers.count("Content-Encoding"), 0u);
    EXPECT_EQ(r.headers.count("Transfer-Encoding"), 0u);
}

TEST_F(ServiceClientTest, SubmitOutcomes) {
    // 200, 201 and 202 are accepted if the body is JSON, even null. An empty or unreadable body
    // under such a status gives a single error line, while other statuses print the code and the
    // body on two lines.
    const struct {
        Answer answer;
        bool accepted;
        std::vector<std::string> lines;  // exact, unless parse_error
        bool parse_error = false;        // one error line carrying the parser's message
    } cases[] = {
        {{200, "[1, 2]"}, true, {}},
        {{201, "null"}, true, {}},
        {{202, ""}, false, {}, true},
        {{202, "not json"}, false, {}, true},
        {{204, ""}, false, {"请求失败，状态码: 204", "响应内容: "}},
        {{302, "moved"}, false, {"请求失败，状态码: 302", "响应内容: moved"}},
        {{500, "boom"}, false, {"请求失败，状态码: 500", "响应内容: boom"}},
    };
    for (const auto& c : cases) {
        test::ConsoleCapture out;
        // Setting the script anew drops the previous row's answer, which would otherwise repeat.
        service->script("/submit_md5", {c.answer});
        const auto reply = ServiceClient(settings, out.console, clock).caculate_template_md5("t");
        EXPECT_EQ(reply.has_value(), c.accepted) << c.answer.status;
        const auto got = out.lines();
        if (c.parse_error) {
            ASSERT_EQ(got.size(), 1u) << out.stdout_text();
            EXPECT_TRUE(starts_with(got[0], "请求时发生错误: ")) << got[0];
            // Only the start of the line and this fragment are compared, so the rest of the
            // parser's wording is left open.
            EXPECT_NE(got[0].find("parse error"), std::string::npos) << got[0];
        } else {
            EXPECT_EQ(got, c.lines) << c.answer.status;
        }
    }
    // A redirect is answered, not followed.
    for (const auto& r : service->requests()) EXPECT_EQ(r.path, "/submit_md5");
}

// A failure body is shown to a root terminal: its escape sequences are shown, not obeyed.
TEST_F(ServiceClientTest, FailureBodyIsShownWithItsControlsVisible) {
    // The second answer ends the polling; a lone 503 would repeat until the attempts run out. The
    // body is on the second line, after the status line.
    service->script("/check_md5", {{503, "\x1b[2J\x1b]0;owned\x07\x1b[31m"}, {200, kMd5Reply}});
    ASSERT_TRUE(client().get_template_md5("vps_123.qcow2"));
    ASSERT_GE(lines().size(), 2u);
    EXPECT_EQ(lines()[1], "响应内容: \\x1b[2J\\x1b]0;owned\\x07\\x1b[31m");
}

// A reply body beyond any real reply fails that attempt instead of being kept whole; the next
// attempt is made as after any other failure.
TEST_F(ServiceClientTest, OversizedReplyFailsTheAttempt) {
    // The padding alone fills the limit, so any text before it goes over. Blanks after a JSON
    // value are allowed, which leaves the size as the sole reason for the first answer to fail.
    const std::string padding(kMaxReplyBody, ' ');
    service->script("/check_md5", {{200, kMd5Reply + padding}, {503, "later" + padding}, {200, kMd5Reply}});
    const auto reply = client().get_template_md5("vps_123.qcow2");
    ASSERT_TRUE(reply);
    const std::string too_large = "请求时发生错误: the reply is larger than 1048576 bytes";
    // The second attempt was a 503, yet the size is reported in its place: the limit applies
    // whatever the status.
    const std::vector<std::string> expected = {
        too_large + ", 尝试 1/20", "等待 30 秒后重试...", too_large + ", 尝试 2/20", "等待 30 秒后重试...",
        std::string("成功获取 MD5 值: {'md5': '") + kMd5 + "'}",
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(ServiceClientTest, CheckSucceedingAtTheThirdAttemptWaitsExactlyTwice) {
    // A 404 is retried like a 503, since the checksum may simply not be ready yet.
    service->script("/check_md5", {{503, "not ready"}, {404, R"({"error": "pending"})"}, {200, kMd5Reply}});
    const auto reply = client().get_template_md5("vps_123.qcow2");

    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["md5"], kMd5);
    const std::vector<std::string> expected = {
        "请求失败，状态码: 503, 尝试 1/20",
        "响应内容: not ready",
        "等待 30 秒后重试...",
        "请求失败，状态码: 404, 尝试 2/20",
        R"(响应内容: {"error": "pending"})",
        "等待 30 秒后重试...",
        std::string("成功获取 MD5 值: {'md5': '") + kMd5 + "'}",
    };
    EXPECT_EQ(lines(), expected);
    // The fake clock records the pauses instead of sleeping. Three attempts have two gaps between
    // them, and nothing is waited for after the success.
    EXPECT_EQ(clock.sleeps, (std::vector<int>{30, 30}));
    EXPECT_EQ(service->requests().size(), 3u);
}

TEST_F(ServiceClientTest, CheckNeverSucceedingGivesUpAfterTwentyAttempts) {
    // The single answer repeats for all attempts. A 202 is a failure here, although the submit
    // call accepts it.
    service->script("/check_md5", {{202, "working"}});
    const auto reply = client().get_template_md5("vps_123.qcow2");

    EXPECT_FALSE(reply);
    std::vector<std::string> expected;
    // Two lines per attempt, a pause line after all but the last, and the closing line make 2 * 20
    // + 19 + 1 = 60.
    for (int attempt = 1; attempt <= 20; ++attempt) {
        expected.push_back("请求失败，状态码: 202, 尝试 " + std::to_string(attempt) + "/20");
        expected.push_back("响应内容: working");
        if (attempt < 20) expected.push_back("等待 30 秒后重试...");
    }
    expected.push_back("重试次数已用尽，获取 MD5 值失败。");
    EXPECT_EQ(lines(), expected);
    // The parentheses matter: they make nineteen elements of 30, where braces would make the two
    // elements 19 and 30.
    EXPECT_EQ(clock.sleeps, std::vector<int>(19, 30));
    EXPECT_EQ(service->requests().size(), 20u);
}

TEST_F(ServiceClientTest, AttemptLimitsBelowTwoNeverWait) {
    service->script("/check_md5", {{500, "down"}});
    // A limit of zero or less sends nothing and goes straight to the closing line. With a limit of
    // one there is an attempt but no gap to wait in.
    const struct {
        int max_retries;
        std::vector<std::string> lines;
        size_t requests;
    } cases[] = {
        {0, {"重试次数已用尽，获取 MD5 值失败。"}, 0},
        {-3, {"重试次数已用尽，获取 MD5 值失败。"}, 0},
        {1, {"请求失败，状态码: 500, 尝试 1/1", "响应内容: down", "重试次数已用尽，获取 MD5 值失败。"}, 1},
    };
    // The server keeps all requests of the test, so the expected count is a running total: 0, 0,
    // then 1.
    size_t sent = 0;
    for (const auto& c : cases) {
        test::ConsoleCapture out;
        EXPECT_FALSE(ServiceClient(settings, out.console, clock).get_template_md5("t", c.max_retries, 7));
        EXPECT_EQ(out.lines(), c.lines) << c.max_retries;
        sent += c.requests;
        EXPECT_EQ(service->requests().size(), sent) << c.max_retries;
    }
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(ServiceClientTest, AnyJsonValueEndsPollingAndIsHandedBack) {
    // The reply is shown in Python notation: None, True and False, single quotes, and keys in the
    // order received, so "b" stays before "a". A reply without an md5 ends the polling just the
    // same; judging the content is left to the caller.
    const struct {
        std::string body;
        std::string shown;
    } cases[] = {
        {"null", "None"},
        {R"([1, "a", true])", "[1, 'a', True]"},
        {R"({"state": "done", "size": 1.5})", "{'state': 'done', 'size': 1.5}"},
        {R"({"md5": 12345})", "{'md5': 12345}"},
        {R"({"md5": null, "z": false})", "{'md5': None, 'z': False}"},
        {R"({"b": 1, "a": {"md5": "x"}})", "{'b': 1, 'a': {'md5': 'x'}}"},
    };
    for (const auto& c : cases) {
        test::ConsoleCapture out;
        // The status is 201, which ends the polling as a 200 does.
        service->script("/check_md5", {{201, c.body}});
        const auto reply = ServiceClient(settings, out.console, clock).get_template_md5("t", 5, 30);
        ASSERT_TRUE(reply) << c.body;
        EXPECT_EQ(*reply, Json::parse(c.body));
        EXPECT_EQ(out.lines(), std::vector<std::string>{"成功获取 MD5 值: " + c.shown});
    }
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(ServiceClientTest, CheckWithUnreadableSuccessBodyCountsAsFailedAttempt) {
    service->script("/check_md5", {{200, "<html>oops</html>"}, {200, kMd5Reply}});
    const auto reply = client().get_template_md5("t", 3, 30);
    ASSERT_TRUE(reply);
    const auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(starts_with(got[0], "请求时发生错误: "));
    EXPECT_NE(got[0].find("parse error"), std::string::npos) << got[0];
    // The parser's message in the middle varies, so the start and the end of the line are compared
    // separately. Both lengths are in bytes, which keeps the cut right for the Chinese text.
    EXPECT_EQ(got[0].substr(got[0].size() - std::string(", 尝试 1/3").size()), ", 尝试 1/3");
    EXPECT_EQ(got[1], "等待 30 秒后重试...");
    EXPECT_TRUE(starts_with(got[2], "成功获取 MD5 值: "));
}

TEST_F(ServiceClientTest, ReplyNestedBeyondReasonIsAnErrorNotACrash) {
    // Gives depth opening brackets followed by as many closing ones, so nested(2) is [[]].
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 1001 and 1000 sit on either side of the limit. At 200000 levels, code that calls itself once
    // per level could exhaust the stack; the body is 400000 bytes, below the size limit, so the
    // depth check is what answers.
    service->script("/check_md5", {{200, nested(1001)}, {200, nested(200000)}, {200, nested(1000)}});
    const auto reply = client().get_template_md5("t", 3, 30);
    ASSERT_TRUE(reply) << "a thousand levels are still shown";
    const std::vector<std::string> expected = {
        "请求时发生错误: reply nested more than 1000 levels deep, 尝试 1/3", "等待 30 秒后重试...",
        "请求时发生错误: reply nested more than 1000 levels deep, 尝试 2/3", "等待 30 秒后重试...",
        "成功获取 MD5 值: " + nested(1000)};
    EXPECT_EQ(lines(), expected);
}

// A body with line breaks of its own could print a line that reads like the run's, a green
// success included: it stays on its one line, every break shown.
TEST_F(ServiceClientTest, FailureBodyStaysOnItsOwnLine) {
    service->script("/create_symlink", {{500, "first line\r\n\x1b[32m模板文件的 MD5 值一致，下载成功！\x1b[0m\n"}});
    EXPECT_FALSE(client().create_symlink("t"));
    // The whole output is compared and not split into lines, so a raw line break from the body
    // would show up as a difference.
    EXPECT_EQ(capture.stdout_text(), "请求失败，状态码: 500\n响应内容: first line\\x0d\\x0a\\x1b[32m模板文件的 MD5 值一致，下载成功！"
                                     "\\x1b[0m\\x0a\n");
}

TEST_F(ServiceClientTest, ReplyBodyIsReadAsUtf8) {
    // The stray byte ff is replaced on its own, and the valid characters around it must come
    // through unchanged.
    service->script("/submit_md5", {{400, "文件不存在 \xff!"}});
    EXPECT_FALSE(client().caculate_template_md5("t"));
    EXPECT_EQ(lines().back(), "响应内容: 文件不存在 \ufffd!");
}

TEST_F(ServiceClientTest, LinkOutcomes) {
    // 200 and 201 mean the link was made. A 202 does not, although its body is good JSON: the link
    // is not there yet.
    const struct {
        Answer answer;
        bool result;
        std::vector<std::string> lines;
    } cases[] = {
        {{200, R"({"link": "ln-vps-tmpl-t"})"}, true, {"软链接创建成功！"}},
        {{201, "\"ok\""}, true, {"软链接创建成功！"}},
        {{202, R"({"link": "later"})"}, false, {"请求失败，状态码: 202", R"(响应内容: {"link": "later"})"}},
        {{403, ""}, false, {"请求失败，状态码: 403", "响应内容: "}},
    };
    for (const auto& c : cases) {
        test::ConsoleCapture out;
        service->script("/create_symlink", {c.answer});
        EXPECT_EQ(ServiceClient(settings, out.console, clock).create_symlink("t").has_value(), c.result);
        EXPECT_EQ(out.lines(), c.lines) << c.answer.status;
    }

    // A success status is the service's word that the link is there, whatever the body: the
    // success line, the parse failure, and a made link whose reply stands as null.
    for (const char* body : {"", "<html>made</html>"}) {
        service->script("/create_symlink", {{200, body}});
        test::ConsoleCapture out;
        const auto reply = ServiceClient(settings, out.console, clock).create_symlink("t");
        // A result that holds JSON null is not a failed result: the caller can still see that the
        // link was made.
        ASSERT_TRUE(reply) << body;
        EXPECT_TRUE(reply->is_null());
        const auto got = out.lines();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], "软链接创建成功！");
        EXPECT_TRUE(starts_with(got[1], "请求时发生错误: ")) << got[1];
    }
    // Covers the requests of both loops above, as the server has kept them all.
    for (const auto& r : service->requests()) {
        EXPECT_EQ(r.path, "/create_symlink");
        EXPECT_EQ(r.body, R"({"file_name": "t"})");
    }
}

TEST_F(ServiceClientTest, NamesReachTheServiceEscaped) {
    service->script("/submit_md5", {{202, "{}"}});
    // One scripted answer serves the three calls, since the last answer of a script repeats.
    for (const std::string name : {"模板 1.qcow2", "", "a/\"b\"\\c"}) client().caculate_template_md5(name);
    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, R"({"file_name": "\u6a21\u677f 1.qcow2"})");
    EXPECT_EQ(requests[1].body, R"({"file_name": ""})");
    // The quote and the backslash are escaped, while the slash goes out as it is.
    EXPECT_EQ(requests[2].body, R"({"file_name": "a/\"b\"\\c"})");
    EXPECT_EQ(capture.stdout_text(), "");
}

TEST_F(ServiceClientTest, CertificateThatCannotBeTrustedFailsTheRequest) {
    const auto& ca = test::test_ca();
    const struct {
        std::string what, cert, key, ca_file;
    } cases[] = {
        {"issued by an unknown CA", ca.untrusted_pem, ca.untrusted_key, ca.ca_pem},
        {"issued for another host", ca.wrong_name_pem, ca.wrong_name_key, ca.ca_pem},
        {"test CA not in the system store", ca.server_pem, ca.server_key, ""},
    };
    for (const auto& c : cases) {
        // The server is restarted with the row's certificate. This has to come before the CA file
        // is set, because start() puts its own value there.
        start(c.cert, c.key);
        settings.service_ca_file = c.ca_file;
        // A good answer is waiting, so a client that skipped the certificate check would succeed
        // and fail this test.
        service->script("/check_md5", {{200, kMd5Reply}});
        test::ConsoleCapture out;
        // With a limit of one attempt there is no pause line, which leaves exactly the error and
        // the closing line.
        EXPECT_FALSE(ServiceClient(settings, out.console, clock).get_template_md5("t", 1, 30)) << c.what;
        const auto got = out.lines();
        ASSERT_EQ(got.size(), 2u) << c.what;
        EXPECT_TRUE(starts_with(got[0], "请求时发生错误: ")) << c.what;
        EXPECT_EQ(got[0].substr(got[0].size() - std::string(", 尝试 1/1").size()), ", 尝试 1/1");
        EXPECT_EQ(got[1], "重试次数已用尽，获取 MD5 值失败。");
        EXPECT_TRUE(service->requests().empty()) << c.what << ": nothing may be sent over an unverified link";
    }
}

TEST_F(ServiceClientTest, IpAddressInTheCertificateIsMatchedToo) {
    // The certificate is the same as in the other tests, but the host is now an address and is
    // matched against the certificate's IP entry instead of its DNS name.
    settings.service_base_url = service->url("127.0.0.1");
    service->script("/submit_md5", {{200, "{}"}});
    EXPECT_TRUE(client().caculate_template_md5("t"));
}

TEST_F(ServiceClientTest, ServerThatDoesNotAnswerInTimeFailsTheRequest) {
    // The limit must stay well below the thirty seconds after which the stalled handler lets go by
    // itself.
    settings.service_timeout = 1;
    // The third value makes the handler stall; the status and body beside it are never sent.
    service->script("/submit_md5", {{200, "", true}});
    // The server stalls until the test ends: only the client's own time limit ends the request.
    EXPECT_FALSE(client().caculate_template_md5("t"));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(starts_with(lines()[0], "请求时发生错误: "));
    EXPECT_NE(lines()[0].find("timed out"), std::string::npos) << lines()[0];
}

TEST_F(ServiceClientTest, AddressesThatMustNotBeUsed) {
    // The rows are built from the running server's own host and port, so for the https rows an
    // empty request list means the client refused, not that nobody was listening.
    const std::string host_port = service->url().substr(std::string("https://").size());
    const struct {
        std::string base_url;
        std::string why;
    } cases[] = {
        {"http://" + host_port, "plain HTTP would expose the credentials"},
        {"https://other:s3cr3t@" + host_port, "credentials inside the address"},
        {"https://other:pa55%20word@" + host_port, "escaped credentials inside the address"},
        {"https://user@" + host_port, "a user inside the address"},
        {"not a url", "malformed"},
    };
    for (const auto& c : cases) {
        settings.service_base_url = c.base_url;
        test::ConsoleCapture out;
        EXPECT_FALSE(ServiceClient(settings, out.console, clock).create_symlink("t")) << c.why;
        const auto got = out.lines();
        ASSERT_EQ(got.size(), 1u) << c.why;
        EXPECT_TRUE(starts_with(got[0], "请求时发生错误: ")) << c.why;
        // "pa55" also catches the escaped form of the password, which a search for the full text
        // would miss.
        for (const char* secret : {"s3cr3t", "pa55", kPassword}) EXPECT_EQ(got[0].find(secret), std::string::npos) << got[0];
    }
    EXPECT_TRUE(service->requests().empty());
}

TEST(ServiceClientWithTheRealService, ChecksumAndLinkForTemplateNames) {
    test::ServiceDaemon daemon;
    daemon.start();
    RunSettings settings;
    settings.service_base_url = daemon.base_url();
    settings.service_user = test::ServiceDaemon::kUser;
    settings.service_password = test::ServiceDaemon::kPassword;
    settings.service_ca_file = test::test_ca().ca_pem;

    for (const std::string name : {"vps_1.qcow2", "模板 \"新\".img"}) {
        const std::string path = daemon.templates_dir() + "/" + name;
        test::write_file(path, "template " + name);
        // md5sum prints the digest first and the file name after it, so the first 32 characters
        // are the digest. It gives a value worked out independently of the service.
        const std::string md5 = test::run_checked({"md5sum", path}).substr(0, 32);

        test::ConsoleCapture out;
        // A pause in the polling lasts until the service has logged the digest.
        test::ServiceLogClock clock(daemon);
        // The awaited line has to name the canonical path, as the log does, and it is set before
        // the polling that depends on it.
        clock.await("digest done: " + std::filesystem::canonical(path).string());
        ServiceClient client(settings, out.console, clock);
        // The result is left unused; if the submit failed, the polling below would not get its
        // checksum.
        client.caculate_template_md5(name);
        const auto reply = client.get_template_md5(name, 3, 1);
        ASSERT_TRUE(reply) << out.stdout_text();
        const auto size = std::filesystem::file_size(path);
        // The whole object is compared, so a key too many or too few in the service's reply fails
        // as well.
        EXPECT_EQ(*reply, (Json{{"md5", md5}, {"size", size}}));
        EXPECT_EQ(out.lines().back(),
                  "成功获取 MD5 值: {'md5': '" + md5 + "', 'size': " + std::to_string(size) + "}");

        EXPECT_TRUE(client.create_symlink(name)) << out.stdout_text();
        // The link's name is the fixed prefix plus the template's name, and it must point at the
        // resolved path of the file.
        EXPECT_EQ(std::filesystem::read_symlink(daemon.link_dir() + "/ln-vps-tmpl-" + name),
                  std::filesystem::canonical(path));
        EXPECT_EQ(out.stdout_text().find(test::ServiceDaemon::kPassword), std::string::npos);
    }

    // The service's refusal of wrong credentials is shown as any other refusal.
    settings.service_password = "not the password";
    test::ConsoleCapture out;
    test::FakeClock clock;
    EXPECT_FALSE(ServiceClient(settings, out.console, clock).create_symlink("vps_1.qcow2"));
    EXPECT_EQ(out.lines().at(0), "请求失败，状态码: 401");
}

// Step 1 of the run with the real client behind the driver, and the rest of the run faked.
class ServiceBackedOperations : public test::FakeOperations {
public:
    explicit ServiceBackedOperations(ServiceClient client) : client_(std::move(client)) {}

    Result<Json> caculate_template_md5(const std::string& name) override { return client_.caculate_template_md5(name); }
    // Passes no limits, so the client's defaults apply: these are the 20 attempts and 30-second
    // pauses in the expected lines.
    Result<Json> get_template_md5(const std::string& name) override { return client_.get_template_md5(name); }
    Result<Json> create_symlink(const std::string& name) override { return client_.create_symlink(name); }

private:
    ServiceClient client_;
};

TEST_F(ServiceClientTest, RunStepOneShowsWhatTheServiceGave) {
    const std::string banner = green("1. 获取模板文件的 MD5 值, [1/10]");
    const std::string link_line = green("软链接创建成功，软链接文件名为：ln-vps-tmpl-vps_1.qcow2");
    const std::string failed = red("获取模板 vps_1.qcow2 MD5 值失败");
    // Takes the value as text, because the run shows an md5 of another type too: null appears as
    // None and the number 12 as 12.
    const auto obtained = [](const std::string& value) { return green("模板 vps_1.qcow2 的 MD5 值为：" + value); };
    const std::string success = std::string("成功获取 MD5 值: {'md5': '") + kMd5 + "'}";
    // A refused submit does not stop the run, as the polling may still succeed. A refused link
    // stops it at once. A reply with no md5 prints the failure line but the link is still made,
    // and the run then ends with status 1.
    const struct {
        std::string what;
        std::deque<Answer> submit, check, link;
        // Compared as one block, so the order of the client's own lines and the driver's lines is
        // checked as well.
        std::vector<std::string> step_lines;  // from the banner to the link line
        int status;
    } cases[] = {
        {"checksum reported",
         {{202, "{}"}},
         {{200, kMd5Reply}},
         {{200, "{}"}},
         {banner, success, obtained(kMd5), "软链接创建成功！", link_line},
         0},
        {"submit refused, checksum still polled",
         {{500, "no"}},
         {{202, "busy"}, {200, kMd5Reply}},
         {{200, "{}"}},
         {banner, "请求失败，状态码: 500", "响应内容: no", "请求失败，状态码: 202, 尝试 1/20", "响应内容: busy",
          "等待 30 秒后重试...", success, obtained(kMd5), "软链接创建成功！", link_line},
         0},
        // Without the link the download could only fail, or fetch something else: the run stops
        // before the domain, and says that no link was made.
        {"link refused",
         {{202, "{}"}},
         {{200, kMd5Reply}},
         {{409, "exists"}},
         {banner, success, obtained(kMd5), "请求失败，状态码: 409", "响应内容: exists",
          red("软链接 ln-vps-tmpl-vps_1.qcow2 未能创建，无法下载模板文件，退出程序。")},
         1},
        // The service made the link and said so by its status: the body it added is not asked for.
        {"link made, body no JSON",
         {{202, "{}"}},
         {{200, kMd5Reply}},
         {{201, ""}},
         {banner, success, obtained(kMd5), "软链接创建成功！", "请求时发生错误: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
                                                 "parsing value - unexpected end of input; expected '[', '{', or a literal", link_line},
         0},
        {"md5 of another type is shown, not obtained as text",
         {{202, "{}"}},
         {{200, R"({"md5": null})"}},
         {{200, "{}"}},
         {banner, "成功获取 MD5 值: {'md5': None}", obtained("None"), "软链接创建成功！", link_line},
         1},
        {"md5 as a number",
         {{202, "{}"}},
         {{200, R"({"md5": 12})"}},
         {{200, "{}"}},
         {banner, "成功获取 MD5 值: {'md5': 12}", obtained("12"), "软链接创建成功！", link_line},
         1},
        {"object without md5",
         {{202, "{}"}},
         {{200, R"({"state": "done"})"}},
         {{200, "{}"}},
         {banner, "成功获取 MD5 值: {'state': 'done'}", failed, "软链接创建成功！", link_line},
         1},
        {"null", {{202, "{}"}}, {{200, "null"}}, {{200, "{}"}},
         {banner, "成功获取 MD5 值: None", failed, "软链接创建成功！", link_line}, 1},
        {"array", {{202, "{}"}}, {{200, R"(["md5"])"}}, {{200, "{}"}},
         {banner, "成功获取 MD5 值: ['md5']", failed, "软链接创建成功！", link_line}, 1},
    };
    for (const auto& c : cases) {
        service->script("/submit_md5", c.submit);
        service->script("/check_md5", c.check);
        service->script("/create_symlink", c.link);
        // The text stands for what is typed at the console; its second line is the template name
        // that appears in the expected lines.
        test::ConsoleCapture out("vps_1\nvps_1.qcow2\nalice\nftp-secret\n\n");
        test::FakeClock run_clock;
        // The client prints to the same console as the run, which is what puts the lines of both
        // into one ordered capture. It also shares the run's fake clock, so pauses take no time.
        ServiceBackedOperations ops(ServiceClient(settings, out.console, run_clock));
        const int status = run_clone(settings, out.console, ops, run_clock);
        EXPECT_EQ(status, c.status) << c.what;

        const auto got = out.lines();
        // The output before the banner and after the link line belongs to other parts of the run
        // and is left out of the comparison.
        const auto first = std::find(got.begin(), got.end(), banner);
        const auto last = std::find(got.begin(), got.end(), c.step_lines.back());
        // Fatal, because the range below would be invalid if either line were missing.
        ASSERT_TRUE(first != got.end() && last != got.end()) << c.what << "\n" << out.stdout_text();
        // The end of a range is exclusive, so one is added to take in the last line itself.
        EXPECT_EQ(std::vector<std::string>(first, last + 1), c.step_lines) << c.what;
    }
}

TEST_F(ServiceClientTest, RunStepOneAfterTheServiceNeverReports) {
    // The status accepts the job, but the empty body cannot be parsed, so the submit counts as
    // failed. The run must go on to the polling all the same.
    service->script("/submit_md5", {{202, ""}});
    // Repeats for all attempts, so the checksum never arrives.
    service->script("/check_md5", {{503, "later"}});
    service->script("/create_symlink", {{200, "{}"}});
    test::ConsoleCapture out("vps_1\nvps_1.qcow2\nalice\nftp-secret\n\n");
    test::FakeClock run_clock;
    ServiceBackedOperations ops(ServiceClient(settings, out.console, run_clock));
    EXPECT_EQ(run_clone(settings, out.console, ops, run_clock), 1) << "no checksum to compare with";

    const auto got = out.lines();
    const auto exhausted = std::find(got.begin(), got.end(), "重试次数已用尽，获取 MD5 值失败。");
    ASSERT_NE(exhausted, got.end());
    // The driver's failure line comes directly after the client's closing line, and the link is
    // requested even then.
    EXPECT_EQ(*(exhausted + 1), red("获取模板 vps_1.qcow2 MD5 值失败"));
    EXPECT_EQ(*(exhausted + 2), "软链接创建成功！");
    // Twenty attempts have nineteen gaps.
    EXPECT_EQ(std::count(got.begin(), got.end(), "等待 30 秒后重试..."), 19);
    // The run ends because it could not check the downloaded file without a checksum, and this has
    // to be the last thing it prints.
    EXPECT_EQ(got.back(), red("没有模板 vps_1.qcow2 的 MD5 值，无法校验下载的文件，退出程序。"));
    // One submit, twenty polls and one link request: the submit and the link are not retried.
    EXPECT_EQ(service->requests().size(), 1u + 20u + 1u);
}

}  // namespace
}  // namespace vmr
