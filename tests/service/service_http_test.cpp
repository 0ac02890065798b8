// The checksum-and-link service as a client sees it: the real program on loopback, spoken to over
// HTTPS with libcurl, its files inspected on disk.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "peers/raw_tls_client.hpp"
#include "service/http/http_limits.hpp"
#include "peers/service_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/test_ca.hpp"

namespace vmr {
namespace {

using nlohmann::json;
using test::ServiceDaemon;
namespace fs = std::filesystem;

// send() fills in one of these: status after a finished transfer, or error after a failed one,
// never both. body and www_authenticate are written by the callbacks while data arrives, so a
// transfer that breaks off may leave part of a body here with status still 0.
struct Reply {
    long status = 0;  // 0: no HTTP reply at all
    std::string body;
    std::string www_authenticate;
    std::string error;
};

// Credentials{} is the login the service accepts. A case that needs a bad login overrides one or
// both fields.
struct Credentials {
    std::string user = ServiceDaemon::kUser;
    std::string password = ServiceDaemon::kPassword;
};

// The constructor lets a test write a request as a short brace list. Leaving out the third
// argument sends the right login. Passing {} or std::nullopt there gives an empty optional and
// sends none, which the raw Authorization cases rely on.
struct Request {
    Request(std::string path, std::string body, std::optional<Credentials> credentials = Credentials{},
            std::string method = "POST", std::string authorization = "")
        : path(std::move(path)),
          body(std::move(body)),
          credentials(std::move(credentials)),
          method(std::move(method)),
          authorization(std::move(authorization)) {}
    std::string path;
    std::string body;
    std::optional<Credentials> credentials;
    std::string method;
    std::string authorization;  // a raw Authorization header instead of the credentials
};

// libcurl may call this several times for one body, so the data is appended. Returning anything
// but the full byte count would make libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line, status line and line ending included. Lines that don't
// match are passed over, but must still be reported as fully consumed or the transfer fails.
size_t collect_header(char* data, size_t size, size_t count, void* target) {
    // The data has no terminating NUL, so the length has to be given.
    const std::string line(data, size * count);
    // Header names ignore case, hence icase. The optional \r and \n stay outside the group: the
    // line "WWW-Authenticate: Basic realm=..." with its CRLF yields just "Basic realm=...". Being
    // static, the expression is compiled once and not for each header.
    static const std::regex challenge("^WWW-Authenticate:\\s*(.*?)\\r?\\n?$", std::regex::icase);
    std::smatch match;
    if (std::regex_match(line, match, challenge)) *static_cast<std::string*>(target) = match[1];
    return size * count;
}

// Each call uses its own handle and so its own connection. That lets several threads call it at
// once and keeps no login or connection state from one request to the next.
Reply send(const std::string& base_url, const Request& request) {
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = base_url + request.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The server certificate is checked against the test CA. A certificate that does not verify
    // shows up as status 0 with an error text, not as an HTTP status.
    curl_easy_setopt(curl, CURLOPT_CAINFO, test::test_ca().ca_pem.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // This changes only the method word on the request line. Whether a body is sent is decided by
    // the POSTFIELDS options below, so a PUT with a body goes out as curl's POST form under
    // another name.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A POST with an empty body still needs these options, so that it announces a length of 0. A
    // GET or DELETE without a body skips them and carries none.
    if (request.method == "POST" || !request.body.empty()) {
        // libcurl keeps this pointer and does not copy the body. The request must therefore stay
        // alive until curl_easy_perform returns, which it does as the caller's argument.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // curl_slist_append copies the text, so the temporary string may go away at once.
    if (!request.authorization.empty())
        headers = curl_slist_append(headers, ("Authorization: " + request.authorization).c_str());
    // The list itself is not copied. It may be freed only after the transfer, as happens at the
    // end.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // A raw Authorization header wins over the credentials, so that a request never carries two.
    if (request.credentials && request.authorization.empty()) {
        // With Basic as the only method allowed, curl sends the login with the first request and
        // does not wait for a 401 challenge. One send() is therefore one request in the service's
        // log and counters.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.credentials->user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.credentials->password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.www_authenticate);
    const CURLcode rc = curl_easy_perform(curl);
    // An HTTP error status is still CURLE_OK here, since CURLOPT_FAILONERROR is not set. Only
    // transport trouble, such as a failed handshake, a closed connection or the timeout, takes the
    // other branch.
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    else
        reply.error = curl_easy_strerror(rc);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// dump() escapes quotes and control characters, so odd names arrive as they are. It throws on text
// that is not valid UTF-8, so a request with such bytes must be written by hand.
std::string body_for(const std::string& name) { return json{{"file_name", name}}.dump(); }

// md5sum prints 32 hex digits, then the file name; only the digits are kept. It gives the tests a
// value that does not come from the service's own digest code.
std::string md5sum(const std::string& path) { return test::run_checked({"md5sum", path}).substr(0, 32); }

// The search moves on by one character after each hit, so overlapping hits count too: "aa" is
// found twice in "aaa". The log texts searched for here do not overlap themselves.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Digests the service has finished with, whatever the outcome.
size_t digests_ended(const std::string& log) {
    // The count runs over the whole log, so a single value says little. Callers take it before a
    // request and wait until it has grown. Failed, dropped and abandoned digests count as well, or
    // a waiter would sit through its full wait after one of them.
    size_t n = 0;
    for (const char* outcome : {"digest done: ", "digest failed: ", "digest dropped", "digest abandoned: "})
        n += count_of(log, outcome);
    return n;
}

// GoogleTest builds a new fixture for each test, so every test has its own daemon, directories,
// log and state file. Counts over the log can therefore be exact.
class ServiceTest : public ::testing::Test {
protected:
    // The service already runs when a test body begins. Templates are added to its directory
    // afterwards, which it must notice without a restart.
    void SetUp() override { service.start(); }

    // Sends with the right login. Tests about credentials, methods or malformed bodies call send()
    // directly.
    Reply post(const std::string& path, const std::string& name) {
        return send(service.base_url(), {path, body_for(name)});
    }
    // Returns the full path, which tests hand to md5sum and compare with link targets. An existing
    // template of that name is written anew.
    std::string add_template(const std::string& name, const std::string& content) {
        const std::string path = service.templates_dir() + "/" + name;
        test::write_file(path, content);
        return path;
    }
    // Asks /check_md5 until the digest is there and returns the last reply: after each "pending",
    // asks again once the service has ended one more digest.
    Reply poll_digest(const std::string& name) {
        Reply reply;
        // The bound keeps a service that answers 202 forever from hanging the test. After 20
        // rounds the last 202 is returned and the caller's status check fails with it.
        for (int i = 0; i < 20; ++i) {
            // Must be read before the request. If the digest ends between the reply and the wait,
            // the count is already above this value and the wait returns at once. Read after the
            // reply, that ending would be missed.
            const size_t ended = digests_ended(service.log());
            reply = post("/check_md5", name);
            // Any other status ends the loop, errors included, so callers must check for 200
            // themselves.
            if (reply.status != 202) break;
            service.wait_for_log([&](const std::string& log) { return digests_ended(log) > ended; });
        }
        return reply;
    }
    // Counts every entry of the directory, not only symbolic links. A temporary name left there by
    // a link being replaced would show up too.
    size_t links() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(service.link_dir()), fs::directory_iterator()));
    }

    ServiceDaemon service;
};

// Files next to `path` whose names start with its own: what an interrupted write could leave.
size_t temporaries_beside(const std::string& path) {
    // The dot is part of the match. For "state.json", a neighbour "state.json.tmp" counts, while
    // the file itself and "state.jsonx" do not.
    const fs::path file(path);
    size_t found = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().starts_with(file.filename().string() + ".")) ++found;
    return found;
}

TEST_F(ServiceTest, ComputesTheDigestOnceAndLinksTheTemplate) {
    std::string content;
    // The lines add up to 3,788,890 bytes, which is 14 full reads of 256 KiB and a part of a 15th.
    // As every line differs, blocks that were lost, repeated or swapped would change the digest.
    for (int i = 0; i < 300000; ++i) content += "block " + std::to_string(i) + "\n";
    const std::string path = add_template("vps_base.qcow2", content);

    const Reply submitted = post("/submit_md5", "vps_base.qcow2");
    // 202 means accepted but not known yet. The digest itself is only handed out with a 200.
    EXPECT_EQ(submitted.status, 202);
    EXPECT_EQ(json::parse(submitted.body), (json{{"status", "queued"}}));

    const Reply ready = poll_digest("vps_base.qcow2");
    ASSERT_EQ(ready.status, 200) << ready.body;
    // The whole object is compared, so an extra or missing key in the reply fails as well.
    EXPECT_EQ(json::parse(ready.body), (json{{"md5", md5sum(path)}, {"size", content.size()}}));

    // Known now: a second submit answers with the digest and computes nothing.
    const Reply again = post("/submit_md5", "vps_base.qcow2");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(json::parse(again.body), (json{{"md5", md5sum(path)}, {"size", content.size()}}));
    // The log covers both submits and all the polls between them, so a count of 1 shows that
    // asking again did not queue the same work twice.
    EXPECT_EQ(count_of(service.log(), "digest started"), 1u) << service.log();

    const std::string link = service.link_dir() + "/ln-vps-tmpl-vps_base.qcow2";
    const Reply created = post("/create_symlink", "vps_base.qcow2");
    EXPECT_EQ(created.status, 201) << created.body;
    // read_symlink returns the text stored in the link without following it. The link must hold
    // the resolved absolute path of the template, so it does not depend on where it is read from.
    EXPECT_EQ(fs::read_symlink(link), fs::canonical(path));
    // 201 is for a link that was made and 200 for one that already pointed to the right file.
    EXPECT_EQ(post("/create_symlink", "vps_base.qcow2").status, 200);
    EXPECT_EQ(links(), 1u) << "no temporary link is left behind";
}

TEST_F(ServiceTest, DigestsMatchMd5sumAcrossReadBoundaries) {
    // Sizes around the service's read size (256 KiB) and its ring of buffers.
    const size_t sizes[] = {0, 1, (256u << 10) - 1, 256u << 10, (256u << 10) + 1, (1u << 20) * 5 + 3};
    // The pattern is cut to each size below, so it must reach the largest, 5 MiB + 3 = 5,242,883
    // bytes. The loop takes that size from the last array element: a larger size has to go last,
    // or the shorter pattern would be used for it. The growing numbers keep one read block from
    // equalling the next.
    std::string pattern;
    for (size_t i = 0; pattern.size() < sizes[std::size(sizes) - 1]; ++i) pattern += std::to_string(i * 7919) + ",";
    for (size_t size : sizes) {
        const std::string name = "size_" + std::to_string(size) + ".img";
        const std::string path = add_template(name, pattern.substr(0, size));
        // There is no submit here: /check_md5 alone has to start the digest of a template it does
        // not know. The empty file goes the same way and must end in a 200 with size 0.
        const Reply reply = poll_digest(name);
        ASSERT_EQ(reply.status, 200) << name << ": " << reply.body;
        EXPECT_EQ(json::parse(reply.body)["md5"], md5sum(path)) << name;
        EXPECT_EQ(json::parse(reply.body)["size"], size) << name << ": the size the digest was computed over";
    }
}

TEST_F(ServiceTest, LinksReplaceStaleLinksButNeverOtherFiles) {
    const std::string path = add_template("t.img", "template");
    const std::string link = service.link_dir() + "/ln-vps-tmpl-t.img";

    // The old target does not exist, so this link dangles. The service has to look at the link
    // itself, because a check that follows it would report that nothing is there.
    fs::create_symlink(fs::canonical(service.templates_dir()) / "old-template", link);
    EXPECT_EQ(post("/create_symlink", "t.img").status, 201);
    EXPECT_EQ(fs::read_symlink(link), fs::canonical(path));

    // The link has to go first. Opening its path for writing would follow it and change the
    // template instead of putting a regular file in its place.
    fs::remove(link);
    test::write_file(link, "an operator's own file");
    const Reply occupied = post("/create_symlink", "t.img");
    // 409 says the name is taken by something that is not a link. The two checks after it show
    // that the file was neither replaced nor changed.
    EXPECT_EQ(occupied.status, 409);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(link), "an operator's own file");
}

// Checks that a bad login gets one and the same answer whatever is wrong with it, and that the
// secrets sent do not reach the log.
TEST_F(ServiceTest, EveryRequestNeedsTheRightCredentials) {
    add_template("t.img", "template");
    struct Case {
        const char* what;
        Request request;
    };
    // In the rows with a raw header, the {} in third place is an empty optional, so only the
    // header given is sent. The last two rows expect 401 too: the login is checked before the path
    // and the method, so a caller without one cannot learn which paths exist.
    const Case cases[] = {
        {"no credentials", {"/check_md5", body_for("t.img"), std::nullopt}},
        {"wrong password", {"/check_md5", body_for("t.img"), Credentials{ServiceDaemon::kUser, "wrong"}}},
        {"password cut short", {"/check_md5", body_for("t.img"), Credentials{ServiceDaemon::kUser, "pass"}}},
        {"wrong user", {"/check_md5", body_for("t.img"), Credentials{"root", ServiceDaemon::kPassword}}},
        {"empty user and password", {"/check_md5", body_for("t.img"), Credentials{"", ""}}},
        {"not base64", {"/check_md5", body_for("t.img"), {}, "POST", "Basic !!!!"}},
        {"no colon", {"/check_md5", body_for("t.img"), {}, "POST", "Basic cmVpbWFnZQ=="}},
        {"another scheme", {"/check_md5", body_for("t.img"), {}, "POST", "Bearer abc"}},
        {"password with a NUL and more after it",
         {"/check_md5", body_for("t.img"), {}, "POST",
          "Basic " + test::base64(std::string(ServiceDaemon::kUser) + ":" + ServiceDaemon::kPassword + std::string(1, '\0') + "x")}},
        {"unknown path", {"/secret", body_for("t.img"), std::nullopt}},
        {"other method", {"/check_md5", "", std::nullopt, "GET"}},
    };
    // An optional and not an empty string, so that an empty first body would still be remembered
    // and compared.
    std::optional<std::string> first_body;
    for (const auto& c : cases) {
        const Reply reply = send(service.base_url(), c.request);
        EXPECT_EQ(reply.status, 401) << c.what;
        // rfind with position 0 can only match at the start, which makes this a prefix test. A
        // missing header leaves the string empty and fails it.
        EXPECT_EQ(reply.www_authenticate.rfind("Basic realm=", 0), 0u) << c.what << ": " << reply.www_authenticate;
        // The same answer whatever was wrong.
        if (!first_body) first_body = reply.body;
        EXPECT_EQ(reply.body, *first_body) << c.what;
    }
    EXPECT_EQ(links(), 0u);
    const std::string log = service.log();
    EXPECT_EQ(log.find(ServiceDaemon::kPassword), std::string::npos) << log;
    EXPECT_EQ(log.find("cmVpbWFnZQ"), std::string::npos) << "no Authorization header in the log";
    // The spaces around 401 keep the digits from matching inside a port or a duration. A count
    // above the number of cases would mean a request was logged twice.
    EXPECT_EQ(count_of(log, " 401 "), std::size(cases)) << "one log line per request:\n" << log;
}

// Tells apart names refused for their form, with 400, and well-formed names that lead to no
// regular file within the templates directory, with 404.
TEST_F(ServiceTest, NamesThatAreNoTemplateTouchNothing) {
    add_template("t.img", "template");
    // This link resolves to a readable regular file, so only a check of where it leads can refuse
    // it. The next one does the same with a relative target, taken from the templates directory.
    fs::create_symlink("/etc/passwd", service.templates_dir() + "/outside");
    fs::create_symlink("../state.json", service.templates_dir() + "/up");
    fs::create_directory(service.templates_dir() + "/subdir");
    // A FIFO without a writer blocks whoever opens it for reading in the usual way. A service that
    // opened it before checking its type would hang here and not answer 404.
    ASSERT_EQ(::mkfifo((service.templates_dir() + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        long status;
    };
    // The 300-character name is longer than the 255 bytes Linux file systems commonly allow for
    // one name. It is refused for its form, like the names with a slash or a line break.
    const Case cases[] = {
        {"../x", 400},          {"/etc/passwd", 400}, {"", 400},        {".", 400},
        {"..", 400},            {"a/b", 400},         {"t\nimg", 400},  {std::string(300, 'a'), 400},
        {"outside", 404},       {"up", 404},          {"missing", 404}, {"subdir", 404},
        {"fifo", 404},
    };
    // All three paths must judge names alike: 13 names on 3 paths make 39 requests, none of which
    // may start a digest or leave a link.
    for (const char* path : {"/submit_md5", "/check_md5", "/create_symlink"}) {
        for (const auto& c : cases) {
            const Reply reply = post(path, c.name);
            EXPECT_EQ(reply.status, c.status) << path << " " << c.name;
            EXPECT_TRUE(json::parse(reply.body).contains("error")) << reply.body;
        }
    }
    EXPECT_EQ(links(), 0u);
    EXPECT_EQ(count_of(service.log(), "digest started"), 0u);
}

TEST_F(ServiceTest, ALinkInsideTheTemplatesDirectoryCountsAsItsTarget) {
    const std::string path = add_template("real.img", "the real template");
    // The target is relative and so is taken from the link's own directory, which keeps it inside
    // the templates.
    fs::create_symlink("real.img", service.templates_dir() + "/alias.img");

    ASSERT_EQ(poll_digest("alias.img").status, 200);
    // Both names are one file: its digest is known under either.
    const Reply by_real_name = post("/check_md5", "real.img");
    EXPECT_EQ(by_real_name.status, 200);
    EXPECT_EQ(json::parse(by_real_name.body)["md5"], md5sum(path));
    // The new link is named after the name asked for, alias.img, but points to the resolved file,
    // real.img. Removing the alias later would not break it.
    EXPECT_EQ(post("/create_symlink", "alias.img").status, 201);
    EXPECT_EQ(fs::read_symlink(service.link_dir() + "/ln-vps-tmpl-alias.img"), fs::canonical(path));
}

TEST_F(ServiceTest, AChangedTemplateIsDigestedAgain) {
    const std::string path = add_template("t.img", "first content");
    const Reply first = poll_digest("t.img");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(json::parse(first.body)["md5"], md5sum(path));

    // The content grows from 13 to 22 bytes, so the change shows in the size even where two writes
    // fall on the same file timestamp.
    test::write_file(path, "second content, longer");
    // This must be the first request after the change. The 202 shows that the service compared the
    // file with what it had recorded before answering; polling at once would hide a stale 200 only
    // by its digest.
    const Reply changed = post("/check_md5", "t.img");
    EXPECT_EQ(changed.status, 202) << "the old digest no longer holds";
    EXPECT_EQ(json::parse(changed.body), (json{{"status", "pending"}}));
    const Reply second = poll_digest("t.img");
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(json::parse(second.body)["md5"], md5sum(path));
}

// All these requests carry the right login, so each gets the status for its own mistake and not a
// 401.
TEST_F(ServiceTest, RequestsThatAreNoneOfOursGetAClearStatus) {
    add_template("t.img", "template");
    struct Case {
        const char* what;
        Request request;
        long status;
    };
    // The oversized body is valid JSON of 20,016 bytes, so only its length can be the reason for
    // the 413. The malformed bodies are literals because body_for() could not produce them; for
    // the invalid UTF-8 it would throw.
    const Case cases[] = {
        {"unknown path", {"/delete_everything", body_for("t.img")}, 404},
        {"path with a suffix", {"/check_md5/x", body_for("t.img")}, 404},
        {"GET", {"/check_md5", "", Credentials{}, "GET"}, 405},
        {"PUT", {"/submit_md5", body_for("t.img"), Credentials{}, "PUT"}, 405},
        {"DELETE", {"/create_symlink", "", Credentials{}, "DELETE"}, 405},
        {"body too large", {"/check_md5", body_for(std::string(20000, 'a'))}, 413},
        {"not JSON", {"/check_md5", "file_name=t.img"}, 400},
        {"empty body", {"/check_md5", ""}, 400},
        {"JSON but no object", {"/check_md5", "[\"t.img\"]"}, 400},
        {"no file_name", {"/check_md5", "{\"name\": \"t.img\"}"}, 400},
        {"file_name no text", {"/check_md5", "{\"file_name\": 7}"}, 400},
        {"invalid UTF-8", {"/check_md5", "{\"file_name\": \"t\xff.img\"}"}, 400},
    };
    for (const auto& c : cases) {
        const Reply reply = send(service.base_url(), c.request);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        // Parsing throws on a body that is not JSON, so this also holds every error reply to being
        // JSON with an "error" key.
        EXPECT_TRUE(json::parse(reply.body).contains("error")) << c.what << ": " << reply.body;
    }
}

TEST_F(ServiceTest, PlainHttpGetsNoAnswer) {
    // Speaks HTTP without TLS to the HTTPS port. The bytes are no valid handshake, so the
    // connection must end without an HTTP status and send() must report a transport error.
    const Reply reply = send("http://127.0.0.1:" + std::to_string(service.port()), {"/check_md5", body_for("t.img")});
    EXPECT_EQ(reply.status, 0);
    EXPECT_FALSE(reply.error.empty());
    // And the service keeps serving afterwards.
    EXPECT_EQ(post("/check_md5", "missing").status, 404);
}

// The service's clock runs five times slower, for tests whose clients must act within one of its
// deadlines: they then have five times as long, however loaded the machine.
class ServiceSlowClockTest : public ServiceTest {
protected:
    void SetUp() override {
        // The scale has to be set before the base class starts the service. At 0.2 the service
        // counts one second for every five that pass, so its 3 s deadline lasts 3 / 0.2 = 15 s.
        service.scale_clock(0.2);
        ServiceTest::SetUp();
    }
};

// A client that writes its whole body before it reads gets the refusal, not a reset: the service
// reads and drops the rest of the body after its 413 instead of closing under the client. It does
// so for 3 s by its clock, 15 s here, so a loaded machine's client is never cut off still writing.
TEST_F(ServiceSlowClockTest, ABodyOverTheLimitIsRefusedWithAStatusTheClientReads) {
    // Placed beside the templates directory and not in it, so the service does not see it as a
    // template.
    const std::string body_file = service.templates_dir() + "/../body";
    test::write_file(body_file, std::string(1 << 20, 'a'));
    const std::string port = std::to_string(service.port());
    // request() writes the entire body before getresponse() reads anything. If the service closed
    // early, the write would fail and the program would end with an error instead of printing a
    // status.
    const std::string python =
        "import http.client, ssl, sys\n"
        "context = ssl.create_default_context(cafile=sys.argv[1])\n"
        "connection = http.client.HTTPSConnection('127.0.0.1', int(sys.argv[2]), context=context)\n"
        "connection.request('POST', '/check_md5', body=open(sys.argv[3], 'rb').read(),\n"
        "                   headers={'Content-Type': 'application/json'})\n"
        "print(connection.getresponse().status)\n";
    struct Case {
        const char* client;
        std::vector<std::string> argv;
    };
    // None of these clients sends a login, yet each expects 413 and not 401: the size is judged
    // before the credentials. Emptying the Expect header makes curl send the body without asking
    // first. With -o and -w only the status code reaches standard output.
    const Case cases[] = {
        {"curl", {"curl", "-sS", "--cacert", test::test_ca().ca_pem, "-o", "/dev/null", "-w", "%{http_code}",
                  "-H", "Content-Type: application/json", "--data-binary", "@" + body_file,
                  service.base_url() + "/check_md5"}},
        {"curl without waiting for 100 Continue",
         {"curl", "-sS", "--cacert", test::test_ca().ca_pem, "-o", "/dev/null", "-w", "%{http_code}", "-H",
          "Expect:", "--data-binary", "@" + body_file, service.base_url() + "/check_md5"}},
        {"Python's http.client", {"python3", "-c", python, test::test_ca().ca_pem, port, body_file}},
    };
    for (const auto& c : cases) {
        const auto ran = test::run_command(c.argv);
        // The exit status matters as much as the code printed: a client whose connection was reset
        // would end with an error even if the service had sent its 413.
        EXPECT_EQ(ran.status, 0) << c.client << ": " << ran.err;
        // Python ends its output with a line break and curl does not, so only the first three
        // characters are compared.
        EXPECT_EQ(ran.out.substr(0, 3), "413") << c.client << ": " << ran.out << ran.err;
    }
}

// A digest that takes seconds: a sparse file of zeros reads at memory speed and still costs MD5 time.
std::string make_large_template(const ServiceDaemon& service, const std::string& name, off_t size) {
    // A free function and not part of the fixture, because ServiceWorkers uses a daemon of its
    // own.
    const std::string path = service.templates_dir() + "/" + name;
    // resize_file needs a file that exists. Growing the empty file leaves a hole, which takes next
    // to no disk space and reads as zeros. The file system must support sparse files and the size
    // asked for.
    test::write_file(path, "");
    fs::resize_file(path, static_cast<uintmax_t>(size));
    return path;
}

TEST_F(ServiceTest, ChecksStayFastWhileADigestRuns) {
    // Deliberately slow: a sparse terabyte keeps the digest running far longer than the test, so
    // every check below is answered while it runs; it is abandoned when the service stops.
    const std::string big = make_large_template(service, "big.img", off_t(1) << 40);
    ASSERT_EQ(post("/submit_md5", "big.img").status, 202);

    // Eight threads add to these counters at once, hence atomics. Failures are counted here and
    // checked after the join, which also gives one message instead of many.
    std::atomic<int> pending{0}, other{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        // The threads capture by reference, so they must be joined before the counters and the
        // template name go out of scope.
        clients.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const Reply reply = post("/check_md5", "big.img");
                (reply.status == 202 ? pending : other)++;
            }
        });
    }
    for (auto& client : clients) client.join();
    // A "pending" is an answer given while the digest ran: a check that waited for it would never
    // have been answered.
    EXPECT_EQ(pending, 40) << "other replies: " << other;
    const std::string log = service.log();
    // One submit and 40 checks ask for the same file, and still only one digest may start.
    EXPECT_EQ(count_of(log, "digest started"), 1u) << log;
    // Confirms that the digest was still running when the checks were answered. Had it finished,
    // the 40 replies would prove nothing.
    EXPECT_EQ(log.find("digest done: " + big), std::string::npos) << log;
}

TEST(ServiceWorkers, DigestsBeyondTheWorkerCountWaitTheirTurn) {
    // The second argument sets the number of workers to one, so two digests cannot run side by
    // side.
    ServiceDaemon service("", 1);
    service.start();
    for (const char* name : {"first.img", "second.img"}) {
        // 256 MiB of zeros keeps the worker busy for a moment, so the second submit normally finds
        // it occupied. Both submits must get their 202 without waiting for it.
        make_large_template(service, name, off_t(256) << 20);
        EXPECT_EQ(send(service.base_url(), {"/submit_md5", body_for(name)}).status, 202);
    }
    for (const char* name : {"first.img", "second.img"}) {
        // The trailing " md5 " makes sure the whole path was matched and the line got as far as
        // the digest.
        EXPECT_TRUE(service.wait_for_log("digest done: " + service.templates_dir() + "/" + name + " md5 ")) << name;
        EXPECT_EQ(send(service.base_url(), {"/check_md5", body_for(name)}).status, 200) << name;
    }
    // One worker: the second digest starts only once the first is done.
    const std::string log = service.log();
    const size_t first_done = log.find("digest done: " + service.templates_dir() + "/first.img");
    const size_t second_started = log.find("digest started: " + service.templates_dir() + "/second.img");
    // Both positions must be real before they are compared. npos is the largest size_t, so a
    // second start that never came would pass the EXPECT_LT.
    ASSERT_NE(first_done, std::string::npos) << log;
    ASSERT_NE(second_started, std::string::npos) << log;
    EXPECT_LT(first_done, second_started) << log;
}

TEST_F(ServiceTest, KnownDigestsSurviveARestart) {
    const std::string path = add_template("t.img", "template kept across restarts");
    ASSERT_EQ(poll_digest("t.img").status, 200);
    // SIGTERM must lead to an orderly end with exit status 0. The state file is read only after
    // the process has gone.
    EXPECT_EQ(service.stop(SIGTERM), 0);
    EXPECT_EQ(temporaries_beside(service.state_file()), 0u);

    // The same daemon object starts again with the same settings, templates and state file.
    service.start();
    const Reply reply = post("/check_md5", "t.img");
    EXPECT_EQ(reply.status, 200) << "known at once, without computing again";
    EXPECT_EQ(json::parse(reply.body)["md5"], md5sum(path));
    // The log spans both runs, so the one start it holds is from before the restart.
    EXPECT_EQ(count_of(service.log(), "digest started"), 1u) << service.log();
}

TEST_F(ServiceTest, TermStopsPromptlyDuringADigestAndLeavesAUsableState) {
    add_template("small.img", "small");
    ASSERT_EQ(poll_digest("small.img").status, 200);
    // The answer comes from memory; the state file is written right after.
    ASSERT_TRUE(test::wait_for_file_text(service.state_file(), "small.img")) << service.log();
    // Kept to compare byte for byte later: a digest that was cut short must neither be recorded
    // nor cost the ones already known.
    const std::string state_before = test::read_file(service.state_file());

    // Deliberately slow: a sparse terabyte, which no machine digests before the signal is handled.
    const std::string big = make_large_template(service, "big.img", off_t(1) << 40);
    ASSERT_EQ(post("/submit_md5", "big.img").status, 202);
    // Without this wait the signal could arrive while the digest was still queued, and the log
    // would not show the running digest being abandoned.
    ASSERT_TRUE(service.wait_for_log("digest started: " + big)) << service.log();
    EXPECT_EQ(service.stop(SIGTERM), 0);
    // Promptly: the service did not read the file to its end first.
    EXPECT_NE(service.log().find("digest abandoned: " + big), std::string::npos) << service.log();
    // Rules out that the service finished the file after all, and the check after it that it wrote
    // a partial result.
    EXPECT_EQ(service.log().find("digest done: " + big), std::string::npos) << service.log();
    EXPECT_EQ(test::read_file(service.state_file()), state_before);
    EXPECT_EQ(temporaries_beside(service.state_file()), 0u);
}

TEST_F(ServiceTest, AnUnusableStateFileMeansStartingWithoutDigests) {
    const std::string path = add_template("t.img", "template");
    ASSERT_EQ(poll_digest("t.img").status, 200);
    EXPECT_EQ(service.stop(SIGTERM), 0);
    // The text breaks off in the middle, as a half-written file would, and its digest is no digest
    // either. The service must still start, warn, and treat its stored digests as lost.
    test::write_file(service.state_file(), "{\"digests\": [{\"md5\": \"not a digest\"");

    service.start();
    EXPECT_NE(service.log().find("warning: state file"), std::string::npos) << service.log();
    // The template has not changed, so a 202 can only mean that the earlier digest was not taken
    // from the broken file.
    EXPECT_EQ(post("/check_md5", "t.img").status, 202);
    const Reply reply = poll_digest("t.img");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)["md5"], md5sum(path));
}

// Where a service started as systemd does (Type=notify) says it is ready; the test stands in for
// systemd, which this machine does not run.
class NotifySocket {
public:
    // A datagram socket keeps messages apart, so one recv gives exactly one notification.
    // SOCK_CLOEXEC keeps the service started by the test from inheriting the descriptor.
    explicit NotifySocket(const std::string& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        // Zeroed first, and the copy below leaves out the last byte, so the path always ends in a
        // NUL. On Linux sun_path has 108 bytes, so the path may be at most 107 long.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // bind creates the socket file and fails if the path exists already. The destructor closes
        // the descriptor but leaves the file, so whoever uses the path again must unlink it first,
        // as the test does after each case.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~NotifySocket() { ::close(fd_); }
    const std::string& path() const { return path_; }
    // The next message, or nothing when none comes within `timeout_ms`.
    std::string next(int timeout_ms) {
        // With a timeout of 0 this only looks at what has already arrived. A timeout, an error and
        // an empty message all come back as an empty string.
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) <= 0) return {};
        char message[4096];
        const ssize_t n = ::recv(fd_, message, sizeof message, 0);
        return n > 0 ? std::string(message, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string path_;
    int fd_;
};

TEST(ServiceReadiness, ReadyOnlyOnceListeningAndNeverWhenItCannotServe) {
    ServiceDaemon taken;  // its port is taken while the others try it
    taken.start();
    struct Case {
        const char* what;
        std::string changed_line;  // added to the settings; a key given twice is an error of its own
        std::string replaced;      // the line of the settings it replaces
        bool ready;
    };
    // Never started itself: it only supplies the settings file, the directories and a port for the
    // programs started below.
    ServiceDaemon service;
    const std::string port_line = "listen_port = " + std::to_string(service.port()) + "\n";
    const Case cases[] = {
        {"good settings", port_line, port_line, true},
        {"a bad setting", "workers = 0\n", "workers = 2\n", false},
        {"a taken port", "listen_port = " + std::to_string(taken.port()) + "\n", port_line, false},
    };
    const std::string settings = test::read_file(service.config_file());
    for (const auto& c : cases) {
        std::string changed = settings;
        // The line must occur in the settings exactly as written, or find gives npos and replace
        // throws. Each case starts from the untouched settings, so changes do not add up.
        changed.replace(changed.find(c.replaced), c.replaced.size(), c.changed_line);
        test::write_file(service.config_file(), changed);
        NotifySocket notify(service.templates_dir() + "/../notify");
        const std::map<std::string, std::string> env{{"VM_REIMAGE_SERVICE_CONFIG", service.config_file()},
                                                     {"NOTIFY_SOCKET", notify.path()}};
        if (c.ready) {
            // Started by hand so that NOTIFY_SOCKET is in its environment.
            test::Background running({VMR_BINARY_DIR "/vm-reimage-service"}, "/dev/null", "/dev/null", env);
            EXPECT_EQ(notify.next(10000), "READY=1") << c.what;
            // Only a short wait is allowed, because READY=1 has already promised that the port is
            // open.
            EXPECT_TRUE(test::wait_for_port("127.0.0.1", service.port(), 1)) << c.what << ": ready before listening";
            EXPECT_EQ(running.stop(SIGTERM), 0);
            EXPECT_EQ(notify.next(10000), "STOPPING=1") << c.what;
        } else {
            // `timeout` ends with 124 when it has to step in, so the expected status 1 can only
            // come from the service giving up by itself.
            const auto ran = test::run_command({"timeout", "10", VMR_BINARY_DIR "/vm-reimage-service"}, "", env);
            EXPECT_EQ(ran.status, 1) << c.what << ": " << ran.err;
            // The program has ended, so anything it sent is already waiting in the socket and no
            // timeout is needed.
            EXPECT_EQ(notify.next(0), "") << c.what;
        }
        ::unlink(notify.path().c_str());
    }
}

// Settings problems stop the service before it listens, with one message naming the file and the key.
// The TCP ports a process listens on, from its socket descriptors and the kernel's tables.
std::set<int> listening_ports(int pid) {
    // /proc/<pid>/fd holds a link per descriptor, and for a socket its text is "socket:[inode]".
    // The kernel's tables list the sockets of all processes in the network namespace, so the
    // inodes collected here pick out those of this one.
    std::set<std::string> sockets;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor may be closed between listing and reading it. The error code then leaves
        // the target empty, and it is passed over instead of throwing.
        std::error_code gone;
        const std::string target = fs::read_symlink(fd.path(), gone).string();
        // Cuts off the 8 characters in front and the bracket behind: "socket:[12345]" has 14
        // characters, so 14 - 9 = 5 are taken from position 8, giving "12345".
        if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // Where IPv6 is off, tcp6 does not exist. The stream then fails to open and the loop below
        // reads nothing.
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
            // The fields are split at spaces and the inode is the tenth, so all those before it
            // must be read in order even though most go unused.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
            // State 0A is LISTEN. The port is the hexadecimal part after the colon:
            // "0100007F:1F90" gives 0x1F90 = 8080. As a set, a port found in both tables counts
            // once.
            if (state == "0A" && sockets.contains(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// A scrape of the metrics as Debian's Prometheus client library parses it: each sample by its
// name and labels ("name{code=200,route=/check_md5}"), each family's type as "TYPE name".
json scrape(const std::string& metrics_url) {
    // The metrics port takes plain HTTP and no login, so none is sent.
    const Reply reply = send(metrics_url, {"/metrics", "", std::nullopt, "GET"});
    EXPECT_EQ(reply.status, 200) << reply.error;
    // Labels are sorted by name before they are joined, so tests must write them in that order,
    // code before route. A sample without labels is stored under its bare name.
    static const char* const kParse = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
parsed = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    parsed["TYPE " + family.name] = family.type
    for sample in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(sample.labels.items()))
        parsed[sample.name + ("{" + labels + "}" if labels else "")] = sample.value
print(json.dumps(parsed))
)";
    // Debian's interpreter, where the distribution's library is, whatever else PATH offers first.
    const auto parsed = test::run_command({"/usr/bin/python3", "-c", kParse}, reply.body);
    EXPECT_EQ(parsed.status, 0) << parsed.err << "\n" << reply.body;
    // After a failed parse the caller gets an empty object. Its lookups then return their defaults
    // and fail one by one, where parsing empty output would throw.
    return parsed.status == 0 ? json::parse(parsed.out) : json::object();
}

// After real requests (a digest, a link, logins good and bad, a connection from outside the
// allowed networks), the counts have moved by as much, on the metrics' own plain HTTP port.
TEST(ServiceMetricsScrape, CountsMoveWithTheRequestsAndRefusals) {
    ServiceDaemon service;
    const int metrics_port = test::free_port();
    // Settings are read at the start, so both have to be added before start().
    service.add_setting("metrics_listen = \"127.0.0.1:" + std::to_string(metrics_port) + "\"");
    service.add_setting("allowed_networks = [\"127.0.0.1/32\"]");
    service.start();
    ASSERT_TRUE(service.wait_for_log("metrics on http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics"));
    const std::string metrics_url = "http://127.0.0.1:" + std::to_string(metrics_port);
    // Compared as a whole set: the metrics add one port, and the service opens no others.
    EXPECT_EQ(listening_ports(service.pid()), (std::set<int>{service.port(), metrics_port}));

    const json before = scrape(metrics_url);
    // The parser drops "_total" from a counter's family name but keeps it in the sample names, so
    // the two kinds of lookup differ in that ending.
    EXPECT_EQ(before.value("TYPE vm_reimage_service_refused", ""), "counter") << before.dump();
    EXPECT_EQ(before.value("TYPE vm_reimage_service_connections_open", ""), "gauge");
    // The default of -1 tells a missing sample from a zero. Counters must be present at 0 before
    // anything has happened.
    EXPECT_EQ(before.value("vm_reimage_service_refused_total{defence=allow_list}", -1.0), 0);
    EXPECT_EQ(before.value("vm_reimage_service_digests_total", -1.0), 0);

    const std::string content(3 << 20, 'x');
    test::write_file(service.templates_dir() + "/t.img", content);
    EXPECT_EQ(send(service.base_url(), {"/submit_md5", body_for("t.img")}).status, 202);
    Reply known;
    // The same waiting as in poll_digest(), with the count again taken before the request. The
    // loop stops at the first 200, so the counter for that reply can be checked against exactly 1
    // below; the number of 202 replies varies and is not checked.
    for (int i = 0; i < 20; ++i) {
        const size_t ended = digests_ended(service.log());
        known = send(service.base_url(), {"/check_md5", body_for("t.img")});
        if (known.status != 202) break;
        service.wait_for_log([&](const std::string& log) { return digests_ended(log) > ended; });
    }
    ASSERT_EQ(known.status, 200) << known.body;
    EXPECT_EQ(send(service.base_url(), {"/create_symlink", body_for("t.img")}).status, 201);
    EXPECT_EQ(send(service.base_url(), {"/check_md5", body_for("t.img"), Credentials{ServiceDaemon::kUser, "wrong"}}).status, 401);
    EXPECT_EQ(send(service.base_url(), {"/check_md5", body_for("t.img"), std::nullopt}).status, 401);
    EXPECT_EQ(send(service.base_url(), {"/nowhere", body_for("t.img")}).status, 404);
    {
        // The block ends this client's life before the gauge of open connections is looked at.
        test::RawTlsClient outsider(service.port(), "127.0.0.2");
        EXPECT_TRUE(outsider.closed_by_server(5000));
    }
    ASSERT_TRUE(service.wait_for_log("not from the allowed networks"));
    // A connection held open, which the service has taken up once the gauge says so.
    test::RawTlsClient held(service.port());
    ASSERT_TRUE(test::poll_until([&] {
        // The line break in the text keeps a value such as 10 from matching. Reaching 1 also means
        // that the connections of the earlier requests have been closed and counted down.
        return send(metrics_url, {"/metrics", "", std::nullopt, "GET"}).body.find("vm_reimage_service_connections_open 1\n") != std::string::npos;
    })) << service.log();

    const json after = scrape(metrics_url);
    const auto value = [&](const std::string& sample) { return after.value(sample, -1.0); };
    EXPECT_EQ(after.value("TYPE vm_reimage_service_requests", ""), "counter");
    EXPECT_EQ(value("vm_reimage_service_requests_total{code=202,route=/submit_md5}"), 1) << after.dump(1);
    EXPECT_EQ(value("vm_reimage_service_requests_total{code=200,route=/check_md5}"), 1);
    EXPECT_EQ(value("vm_reimage_service_requests_total{code=201,route=/create_symlink}"), 1);
    // Both the wrong password and the missing login count, here and among the refused logins.
    EXPECT_EQ(value("vm_reimage_service_requests_total{code=401,route=/check_md5}"), 2);
    // The path /nowhere is counted under "other", so made-up paths do not each add a label value.
    EXPECT_EQ(value("vm_reimage_service_requests_total{code=404,route=other}"), 1);
    EXPECT_EQ(value("vm_reimage_service_refused_logins_total"), 2);
    EXPECT_EQ(value("vm_reimage_service_refused_total{defence=allow_list}"), 1);
    EXPECT_EQ(value("vm_reimage_service_refused_total{defence=handshake_gate}"), 0);
    EXPECT_EQ(value("vm_reimage_service_digests_total"), 1);
    // 3 << 20 = 3,145,728 bytes, the size of the one template digested.
    EXPECT_EQ(value("vm_reimage_service_digest_bytes_total"), content.size());
    EXPECT_GT(value("vm_reimage_service_digest_seconds_total"), 0);
    EXPECT_EQ(value("vm_reimage_service_digests_queued"), 0);
    // Only the held connection counts. The scrape has a connection of its own open while it reads
    // this value, so the metrics port is not part of the gauge.
    EXPECT_EQ(value("vm_reimage_service_connections_open"), 1);
    EXPECT_EQ(value("vm_reimage_service_trusted_hosts"), 1);

    // Nothing but GET /metrics is answered there.
    EXPECT_EQ(send(metrics_url, {"/check_md5", "", std::nullopt, "GET"}).status, 404);
    EXPECT_EQ(send(metrics_url, {"/metrics", "{}", std::nullopt, "POST"}).status, 405);
    // A few scrapes at a time: beyond them a connection is closed at once, before it sends a byte.
    std::vector<test::RawTlsClient> idle;
    // Accepted in the order they came, so the one beyond is the one closed.
    for (size_t i = 0; i < service::limits::kMetricsConnections; ++i) idle.emplace_back(metrics_port);
    test::RawTlsClient beyond(metrics_port);
    EXPECT_TRUE(beyond.closed_by_server(5000));
    // The last connection within the limit must still be open, which shows that the newcomer was
    // turned away and not an older connection closed to make room.
    EXPECT_FALSE(idle.back().closed_by_server(0));
}

// Without the setting, the service listens on its own port and no other.
TEST(ServiceMetricsScrape, NoMetricsPortWithoutTheSetting) {
    ServiceDaemon service;
    service.start();
    EXPECT_EQ(listening_ports(service.pid()), (std::set<int>{service.port()}));
}

TEST(ServiceSettings, BadSettingsStopTheServiceWithAClearMessage) {
    test::TempDir dir;
    fs::create_directories(dir / "templates");
    // State files that are no regular file: each must stop the start, none may hang it.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    test::write_file(dir / "state.json", "{\"digests\": []}");
    // A port bound by someone else: the metrics cannot listen there.
    const test::RefusingPort held_port;
    fs::create_symlink(dir / "state.json", dir / "link.json");
    const std::string hash = test::password_hash("pw");
    // Builds settings that are complete but for the key under test, and appends the case's line.
    // The normal line has to be left out first, because a key given twice is refused for that
    // alone. With an empty changed_key nothing is left out and the line is simply added.
    const auto config_with = [&](const std::string& changed_key, const std::string& line) {
        std::string text;
        const std::pair<std::string, std::string> keys[] = {
            {"cert_file", "\"" + test::test_ca().server_pem + "\""},
            {"key_file", "\"" + test::test_ca().server_key + "\""},
            {"user", "\"reimage\""},
            {"password_hash", "\"" + hash + "\""},
            {"templates_dir", "\"" + (dir / "templates") + "\""},
            {"link_dir", "\"" + (dir / "templates") + "\""},
            {"state_file", "\"" + (dir / "state.json") + "\""},
            {"listen_port", std::to_string(test::free_port())},
        };
        for (const auto& [key, value] : keys)
            if (key != changed_key) text += key + " = " + value + "\n";
        return text + line;
    };
    // message need only be a part of standard error, so a case may leave out wording that depends
    // on the system.
    struct Case {
        std::string key;
        std::string line;  // replaces the key's line; empty: the key is missing
        std::string message;
    };
    // Keys that config_with() does not write, such as workers, go with an empty first field. The
    // duplicate user lines use that too, on purpose. The values sit just past a limit where there
    // is one: 65536 for a port, /129 for IPv6. The service.toml given as link_dir is the settings
    // file itself, which exists but is no directory.
    const Case cases[] = {
        {"user", "", "missing key 'user'"},
        {"password_hash", "", "missing key 'password_hash'"},
        {"", "colour = \"blue\"\n", "unknown key 'colour'"},
        {"listen_port", "listen_port = \"8443\"\n", "key 'listen_port' must be a whole number from 1 to 65535"},
        {"listen_port", "listen_port = 70000\n", "key 'listen_port' must be a whole number from 1 to 65535"},
        {"", "workers = 0\n", "key 'workers' must be a whole number from 1 to 64"},
        {"user", "user = \"\"\n", "key 'user' must be a non-empty text"},
        {"user", "user = \"a:b\"\n", "key 'user' must not contain ':'"},
        {"password_hash", "password_hash = \"secret\"\n", "key 'password_hash' must be a password hash"},
        {"", "link_prefix = \"a/b\"\n", "key 'link_prefix' must not contain '/'"},
        {"templates_dir", "templates_dir = \"" + (dir / "none") + "\"\n", "key 'templates_dir'"},
        {"link_dir", "link_dir = \"" + (dir / "service.toml") + "\"\n", "key 'link_dir'"},
        {"state_file", "state_file = \"" + (dir / "none/state.json") + "\"\n", "key 'state_file'"},
        {"state_file", "state_file = \"state.json\"\n", "key 'state_file' must be an absolute path"},
        {"state_file", "state_file = \"" + (dir / "fifo.json") + "\"\n", "key 'state_file': state file " + (dir / "fifo.json") + " is not a regular file"},
        {"state_file", "state_file = \"" + (dir / "templates") + "\"\n", "key 'state_file': state file " + (dir / "templates") + " is not a regular file"},
        {"state_file", "state_file = \"/dev/null\"\n", "key 'state_file': state file /dev/null is not a regular file"},
        {"state_file", "state_file = \"" + (dir / "link.json") + "\"\n", "key 'state_file': state file " + (dir / "link.json") + " is a symbolic link"},
        {"cert_file", "cert_file = \"" + (dir / "none.pem") + "\"\n", "key 'cert_file': cannot load certificate " + (dir / "none.pem")},
        {"key_file", "key_file = \"" + test::test_ca().untrusted_key + "\"\n", "key 'key_file'"},
        {"", "user = \"x\"\nuser = \"y\"\n", ", line "},
        {"", "allowed_networks = \"10.0.0.0/8\"\n", "key 'allowed_networks' must be a list of texts"},
        {"", "allowed_networks = [\"10.0.0.0/8\", 5]\n", "key 'allowed_networks' must be a list of texts"},
        {"", "allowed_networks = [\"10.0.0.1/8\"]\n", "key 'allowed_networks': \"10.0.0.1/8\" is not the start of its network"},
        {"", "allowed_networks = [\"fd00::/129\"]\n", "key 'allowed_networks': \"fd00::/129\" is no IPv6 network"},
        {"", "allowed_networks = [\"::ffff:10.0.0.0/104\"]\n", "key 'allowed_networks': \"::ffff:10.0.0.0/104\" is an IPv4-mapped network"},
        {"", "allowed_networks = [\"fe80::%lo/64\"]\n", "key 'allowed_networks': \"fe80::%lo/64\" names a zone"},
        {"state_file", "state_file = \"" + (dir / "trusted-hosts.json") + "\"\n", "key 'state_file' must not be named trusted-hosts.json"},
        {"", "metrics_listen = \"localhost:9464\"\n", "key 'metrics_listen': 'localhost' is no IPv4 address"},
        {"", "metrics_listen = \"::1:9464\"\n", "key 'metrics_listen': '::1' is no IPv4 address nor an IPv6 address in brackets"},
        {"", "metrics_listen = \"127.0.0.1\"\n", "key 'metrics_listen': expected an address and a port"},
        {"", "metrics_listen = \"[::1]:0\"\n", "key 'metrics_listen': the port must be a whole number from 1 to 65535"},
        {"", "metrics_listen = \"127.0.0.1:65536\"\n", "key 'metrics_listen': the port must be a whole number"},
        {"", "metrics_listen = \"127.0.0.1:" + std::to_string(held_port.port()) + "\"\n", "key 'metrics_listen': cannot listen on"},
    };
    for (const auto& c : cases) {
        const std::string config = dir / "service.toml";
        test::write_file(config, config_with(c.key, c.line));
        // `timeout`: a case the service wrongly accepts must not leave it serving forever.
        const auto ran = test::run_command({"timeout", "10", VMR_BINARY_DIR "/vm-reimage-service"}, "",
                                           {{"VM_REIMAGE_SERVICE_CONFIG", config}});
        // A service still running after 10 s would give 124 from `timeout`, so 1 means it refused
        // the settings itself.
        EXPECT_EQ(ran.status, 1) << c.line;
        EXPECT_NE(ran.err.find(config), std::string::npos) << ran.err;
        EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.line << " gave: " << ran.err;
    }
    // A settings file that does not exist at all must be reported by its path in the same way.
    const auto missing = test::run_command({VMR_BINARY_DIR "/vm-reimage-service"}, "",
                                           {{"VM_REIMAGE_SERVICE_CONFIG", dir / "absent.toml"}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(dir / "absent.toml"), std::string::npos) << missing.err;
}

// The command line: --help and --version answer without reading settings, -c names the settings
// ahead of the environment, and anything else is a usage error (2) said on standard error.
TEST(ServiceCommandLine, AnswersWithoutSettingsNamesItsSettingsAndRefusesWhatItDoesNotKnow) {
    const std::string program = VMR_BINARY_DIR "/vm-reimage-service";
    // The environment names a file that does not exist. If --help or --version read the settings
    // they would fail, and -c can only work if it takes precedence.
    const std::map<std::string, std::string> no_settings{{"VM_REIMAGE_SERVICE_CONFIG", "/nonexistent/service.toml"}};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a part of standard output; empty: none at all
        std::string err;  // a part of standard error; empty: none at all
    };
    // The last row ends with 1 and not 2: the command line is well formed, and it is the file it
    // names that cannot be read.
    const Case cases[] = {
        {{"--help"}, 0, "-c, --config FILE", ""},
        {{"-h"}, 0, "VM_REIMAGE_SERVICE_CONFIG", ""},
        {{"--version"}, 0, "vm-reimage-service ", ""},
        {{"-V"}, 0, "vm-reimage-service ", ""},
        {{"--bogus"}, 2, "", "unknown option --bogus"},
        {{"-x"}, 2, "", "unknown option -x"},
        {{"--help=x"}, 2, "", "option --help takes no value"},
        {{"-c"}, 2, "", "option -c needs a value"},
        {{"--version", "stray"}, 2, "", "stray argument stray"},
        {{"-c", "/nonexistent/named.toml"}, 1, "", "/nonexistent/named.toml"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"timeout", "10", program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto ran = test::run_command(argv, "", no_settings);
        const std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(ran.status, c.status) << shown << ": " << ran.err;
        // An empty expectation is strict: the stream must hold nothing at all. Answers go to
        // standard output only and errors to standard error only.
        if (c.out.empty()) {
            EXPECT_EQ(ran.out, "") << shown;
        } else {
            EXPECT_NE(ran.out.find(c.out), std::string::npos) << shown << ": " << ran.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(ran.err, "") << shown;
        } else {
            EXPECT_NE(ran.err.find(c.err), std::string::npos) << shown << ": " << ran.err;
        }
        // Usage errors must also point the user to --help. The unreadable settings file, with
        // status 1, is not held to that.
        if (c.status == 2) {
            EXPECT_NE(ran.err.find("--help"), std::string::npos) << shown << ": " << ran.err;
        }
    }
    ServiceDaemon service;  // its settings, started here with -c
    // The environment still names the missing file, so the port can open only if the settings came
    // from the command line. This uses the long form, --config; the short one is covered by the
    // cases above.
    test::Background running({program, "--config", service.config_file()}, "/dev/null", "/dev/null", no_settings);
    EXPECT_TRUE(test::wait_for_port("127.0.0.1", service.port(), 10)) << "the settings named by -c were not used";
    EXPECT_EQ(running.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vmr
