// The service's parsers of outside input, one table each: the Authorization header, the file
// name, the state file, the request's framing and limits, and the log's escaping; and the two
// pieces that decide who is served in a crowd: the connection table, the login records and budget,
// and the verified credentials.
#include <boost/beast/http/error.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "service/admission/address_allow_list.hpp"
#include "service/admission/connection_table.hpp"
#include "service/admission/credentials.hpp"
#include "service/admission/handshake_gate.hpp"
#include "service/admission/login_backoff.hpp"
#include "service/admission/refused_login_budget.hpp"
#include "service/admission/recent_logins.hpp"
#include "service/admission/verified_credentials.hpp"
#include "service/digests/digest_store.hpp"
#include "service/digests/template_file.hpp"
#include "service/http/http_limits.hpp"
#include "service/http/keep_alive_quota.hpp"
#include "service/http/request_parser.hpp"
#include "service/service_log.hpp"
#include "service/service_routes.hpp"
#include "support/service_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

using namespace vmr::service;

// Each row hands one whole header value to the same Credentials. The scheme may come in any case
// and with extra spaces around the encoded pair, but the decoded pair must match the user name and
// password byte for byte.
TEST(ServiceParsers, AuthorizationHeader) {
    // A cheap hash keeps the table fast; the check is the same for every crypt method.
    static const std::string hash = test::password_hash("s3cret");
    // Built once for the whole table, because accepts depends only on the header it is given, so
    // no row can influence the next.
    const Credentials credentials("reimage", hash);
    const auto basic = [](const std::string& pair) { return "Basic " + test::base64(pair); };
    struct Case {
        std::string header;
        bool accepted;
    };
    // The rows with a zero byte guard against a password cut short: crypt takes a C string, so
    // "s3cret", a zero and "x" would hash like "s3cret" if the length were not checked. The
    // encoded pair is 14 bytes, which makes 20 base64 characters with one "=" at the end. An added
    // "=" gives 21 characters and a dropped first letter 19, and neither is a multiple of four.
    const Case cases[] = {
        {basic("reimage:s3cret"), true},
        {"basic " + test::base64("reimage:s3cret"), true},
        {"BASIC   " + test::base64("reimage:s3cret") + "  ", true},
        {"", false},
        {"Basic ", false},
        {"Basic", false},
        {basic("reimage:s3cre"), false},
        {basic("reimage:s3cret "), false},
        {basic("reimage:s3cret") + "=", false},
        {basic("Reimage:s3cret"), false},
        {basic("reimage:s3cret" + std::string(1, '\0')), false},
        {basic("reimage:s3cret" + std::string(1, '\0') + "x"), false},
        {basic("reimages3cret"), false},
        {basic(":s3cret"), false},
        {"Bearer " + test::base64("reimage:s3cret"), false},
        {"Basic " + test::base64("reimage:s3cret").substr(1), false},
        {"Basic !!!!", false},
        {"Basic ====", false},
        {"Basic " + std::string(8192, 'A'), false},
    };
    // The header is cut to 80 characters in a failure message, or the row of 8192 letters would
    // flood the output.
    for (const auto& c : cases) EXPECT_EQ(credentials.accepts(c.header), c.accepted) << visible_log_text(c.header, 80);
}

// A plain name is a single path component that can be shown on one line: no slash, no control
// character, and neither of the two directory names.
TEST(ServiceParsers, FileNames) {
    struct Case {
        std::string name;
        bool plain;
    };
    // "..a" passes, so just the exact names "." and ".." are refused, not every name that starts
    // with dots. The length limit is 255 and counts bytes, so an accented letter uses up two. The
    // zero byte is built with a count, as the literal "\0" would turn into an empty string.
    const Case cases[] = {
        {"vps_base.qcow2", true}, {"a", true},           {"..a", true},          {"a b", true},
        {"\xc3\xa9t\xc3\xa9", true}, {std::string(255, 'a'), true},
        {"", false},              {".", false},          {"..", false},          {"a/b", false},
        {"/", false},             {"a\nb", false},       {"a\tb", false},        {"a\x7f", false},
        {std::string(1, '\0'), false}, {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plain_file_name(c.name), c.plain) << visible_log_text(c.name);
}

// Two results are told apart: usable says whether load succeeded, known whether a digest can be
// found afterwards. A missing file is a normal start with nothing known, while a damaged file is
// an error.
TEST(ServiceParsers, StateFile) {
    // Its four numbers are those of the FileIdentity looked up below, in the same order: device 1,
    // inode 2, size 3, mtime_ns 4. Change one and the other must follow, or the known row fails.
    const std::string entry =
        R"({"path": "/t/a.img", "device": 1, "inode": 2, "size": 3, "mtime_ns": 4, "md5": "0123456789abcdef0123456789abcdef"})";
    struct Case {
        const char* what;
        std::string text;  // empty: no file at all
        bool usable;
        bool known;
    };
    // A digest must be exactly 32 lowercase hexadecimal digits, and each number must be present
    // and not negative. The last row shows that the file is taken whole or not at all: its first
    // entry is good, but the second makes load fail and the first is not found either.
    const Case cases[] = {
        {"no file", "", true, false},
        {"one digest", R"({"digests": [)" + entry + "]}", true, true},
        {"no digests", R"({"digests": []})", true, false},
        {"cut short", R"({"digests": [)" + entry, false, false},
        {"not JSON", "digests", false, false},
        {"no digests member", "{}", false, false},
        {"digests no array", R"({"digests": 7})", false, false},
        {"uppercase digest", R"({"digests": [{"path": "/t", "device": 1, "inode": 2, "size": 3, "mtime_ns": 4, "md5": "0123456789ABCDEF0123456789ABCDEF"}]})", false, false},
        {"short digest", R"({"digests": [{"path": "/t", "device": 1, "inode": 2, "size": 3, "mtime_ns": 4, "md5": "0123"}]})", false, false},
        {"negative inode", R"({"digests": [{"path": "/t", "device": 1, "inode": -2, "size": 3, "mtime_ns": 4, "md5": "0123456789abcdef0123456789abcdef"}]})", false, false},
        {"member missing", R"({"digests": [{"path": "/t", "device": 1, "size": 3, "mtime_ns": 4, "md5": "0123456789abcdef0123456789abcdef"}]})", false, false},
        {"one good, one bad", R"({"digests": [)" + entry + R"(, {"md5": 5}]})", false, false},
    };
    for (const auto& c : cases) {
        // A fresh directory for each row, so that "no file" does not meet the state.json an
        // earlier row wrote.
        test::TempDir dir;
        if (!c.text.empty()) test::write_file(dir / "state.json", c.text);
        DigestStore store(dir / "state.json");
        EXPECT_EQ(store.load().has_value(), c.usable) << c.what;
        // Also asked after a failed load, to show that nothing read before the error stays in the
        // store.
        EXPECT_EQ(store.find(FileIdentity{1, 2, 3, 4}).has_value(), c.known) << c.what;
    }
}

// Feeds bytes to the request parser as a connection would, in pieces of `piece` bytes.
boost::beast::error_code parse(RequestParser& parser, const std::string& bytes, size_t piece = 7) {
    boost::beast::error_code ec;
    std::string pending;
    // Pieces of 7 bytes cut through header names, line ends and chunk sizes, so the parser has to
    // resume in the middle of each. The loop stops at an error or a complete request, and bytes
    // after that are not offered.
    for (size_t at = 0; at < bytes.size() && !ec && !parser.is_done(); at += piece) {
        pending += bytes.substr(at, piece);
        // The parser may take part of what it is given; the rest is offered again before more comes.
        for (size_t used = 1; used > 0 && !pending.empty() && !ec && !parser.is_done();) {
            // The return value is the number of bytes taken. At 0 the inner loop ends, and what is
            // left in pending is joined with the next piece, so a token cut in two is seen whole
            // later.
            used = parser.put(boost::asio::buffer(pending), ec);
            // Beast reports need_more when the buffer ends before a complete element. Here that
            // just means the next piece is due, and left in place it would stop both loops.
            if (ec == boost::beast::http::error::need_more) ec = {};
            pending.erase(0, used);
        }
    }
    // Input that ends early also returns no error, so a caller who expects a whole request must
    // check is_done as well.
    return ec;
}

TEST(ServiceParsers, RequestFramingAndLimits) {
    namespace http = boost::beast::http;
    // Left open on purpose: each row adds its own header lines and then the blank line that ends
    // the header.
    const std::string head = "POST /check_md5 HTTP/1.1\r\nHost: h\r\n";
    std::string many_lines, lines_at_limit;
    // With the Host line of head this makes kHeaderLines + 1 lines, one too many.
    for (int i = 0; i < limits::kHeaderLines; ++i) many_lines += "X-" + std::to_string(i) + ": v\r\n";
    // Skips past the first line end and so drops the "X-0" line. The remaining kHeaderLines - 1
    // lines and Host together reach the limit exactly.
    lines_at_limit = many_lines.substr(many_lines.find("\r\n") + 2);  // Host is one of them
    struct Case {
        const char* what;
        std::string bytes;
        boost::beast::error_code error;
        std::string body;
    };
    // Chunk sizes are hexadecimal: 1000 is 4096 and 1001 is 4097, together 8193, one byte over the
    // limit although neither chunk exceeds it alone. The huge chunk is refused on its size line,
    // before any of its data arrives. "hello" passes as a method, since a method may be any token,
    // and the line then breaks off inside the target. "HTTP/1.1" fails earlier, as a slash cannot
    // be part of a method.
    const Case cases[] = {
        {"declared length", head + "Content-Length: 5\r\n\r\nhello", {}, "hello"},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", {}, "hello"},
        {"no body", head + "\r\n", {}, ""},
        {"body at the limit", head + "Content-Length: 8192\r\n\r\n" + std::string(8192, 'b'), {}, std::string(8192, 'b')},
        {"declared length over the limit", head + "Content-Length: 8193\r\n\r\n", http::error::body_limit, ""},
        {"chunks over the limit", head + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'b') +
                                      "\r\n1001\r\n" + std::string(4097, 'b') + "\r\n0\r\n\r\n",
         http::error::body_limit, ""},
        {"one huge chunk", head + "Transfer-Encoding: chunked\r\n\r\nffffffff\r\n", http::error::body_limit, ""},
        {"header lines at the limit", head + lines_at_limit + "\r\n", {}, ""},
        {"one header line too many", head + many_lines + "\r\n", http::error::header_limit, ""},
        {"header bytes over the limit", head + "X: " + std::string(8192, 'a') + "\r\n\r\n", http::error::header_limit, ""},
        {"request target over the limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", http::error::header_limit, ""},
        {"no HTTP", "hello there\r\n\r\n", http::error::bad_target, ""},
        {"a response", "HTTP/1.1 200 OK\r\n\r\n", http::error::bad_method, ""},
    };
    for (const auto& c : cases) {
        // A parser carries the state of one request, so every row needs its own.
        RequestParser parser;
        EXPECT_EQ(parse(parser, c.bytes), c.error) << c.what;
        // The body is compared just for requests that parse. In the failing rows the body column
        // is an unused filler.
        if (!c.error) {
            EXPECT_TRUE(parser.is_done()) << c.what;
            EXPECT_EQ(parser.request().body, c.body) << c.what;
        }
    }
}

TEST(ServiceParsers, RequestKeepsTheFirstAuthorizationAndTellsLongTargetsFromLongHeaders) {
    RequestParser parser;
    // Header names are matched without regard to case, so the two Authorization lines are the same
    // field twice. The first must win and the second must neither replace it nor be joined to it.
    ASSERT_FALSE(parse(parser, "POST /a%5Fb?x=1 HTTP/1.1\r\nHost: h\r\nAuthorization: first\r\nauthorization: second\r\n"
                               "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(parser.request().method, "POST");
    // path_of drops the query from the "?" on and decodes percent escapes: "/a%5Fb?x=1" becomes
    // "/a_b". The request itself keeps the target as it was sent.
    EXPECT_EQ(path_of(parser.request().target), "/a_b");
    EXPECT_EQ(parser.request().authorization, "first");
    EXPECT_EQ(parser.request().expect, "100-continue");
    // HTTP/1.1 keeps connections open by default, so it is the Connection header that makes this
    // false.
    EXPECT_FALSE(parser.request().keep_alive);

    // Both overlong requests end in the same error code, header_limit. What separates them is
    // request_line_seen, which is still false here because the target outgrew the limit before its
    // line ended.
    RequestParser long_target;
    EXPECT_EQ(parse(long_target, "GET /" + std::string(9000, 'a')), boost::beast::http::error::header_limit);
    EXPECT_FALSE(long_target.request_line_seen());
    RequestParser long_header;
    // A piece size larger than the input offers everything in one call. The request line must
    // still be recorded as seen, although the same call ends in an error.
    EXPECT_EQ(parse(long_header, "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), 1 << 20), boost::beast::http::error::header_limit);
    EXPECT_TRUE(long_header.request_line_seen());
}

// Text is judged as UTF-8 characters but escaped byte by byte: a character that is refused appears
// as one \x group for each of its bytes.
TEST(ServiceParsers, LogEscapesEverythingATerminalWouldActOn) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // A backslash is escaped too, so that a sender who writes "\x0a" as plain text cannot be
    // confused with a real line break. Valid characters are refused when they steer the display:
    // the C1 control U+009B, the override U+202E, the isolates U+2066 and U+2069, and the marks
    // U+200E, U+200F and U+061C. Invalid UTF-8 (overlong, surrogate, cut short) is escaped as
    // well. Some literals are split, as in "\x9b" "31m", because a hex escape would otherwise
    // swallow the digits that follow.
    const Case cases[] = {
        {"plain /check_md5", "plain /check_md5"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
        {"a\nb\x1b[31m", "a\\x0ab\\x1b[31m"},
        {"back\\slash", "back\\x5cslash"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},
        {"raw \x9b" "31m", "raw \\x9b31m"},
        {"rlo \xe2\x80\xae" "gpj.exe", "rlo \\xe2\\x80\\xaegpj.exe"},
        {"isolate \xe2\x81\xa6x\xe2\x81\xa9", "isolate \\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
        {"marks \xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "marks \\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x80", "cut \\xe2\\x80"},
        {"astral \xf0\x9f\x98\x80", "astral \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_log_text(c.text), c.shown) << c.shown;
    // The limit counts the text kept, and the dots come on top: 300 letters cut at 10 give 13
    // characters.
    EXPECT_EQ(visible_log_text(std::string(300, 'a'), 10), std::string(10, 'a') + "...");
}

TEST(ServiceParsers, LoginBackoffGrowsPerPeerAndIsForgotten) {
    RecentLogins hosts("", 8, limits::kRecentLoginKept);
    LoginBackoff backoff(hosts);
    const auto now = LoginBackoff::Clock::now();
    // Counts how many calls of failed returned true. Over the whole test that must be one, however
    // long the run of failures gets.
    int bursts = 0;
    // Stops one short of the free failures, so the next failure is the one that starts the delay.
    for (int i = 0; i < limits::kFreeLoginFailures - 1; ++i) bursts += backoff.failed("10.0.0.1", now);
    EXPECT_EQ(backoff.delay_for("10.0.0.1", now).count(), 0);
    bursts += backoff.failed("10.0.0.1", now);
    EXPECT_EQ(backoff.delay_for("10.0.0.1", now), limits::kFirstLoginDelay);
    // Enough further failures to reach the ceiling. The delay must stay at kLongestLoginDelay and
    // not grow past it.
    for (int i = 0; i < 20; ++i) bursts += backoff.failed("10.0.0.1", now);
    EXPECT_EQ(backoff.delay_for("10.0.0.1", now), limits::kLongestLoginDelay);
    EXPECT_EQ(bursts, 1);
    EXPECT_EQ(backoff.delay_for("10.0.0.2", now).count(), 0) << "other peers are not slowed";
    // The age limit is exclusive: at exactly kLoginFailuresForgottenAfter the failures no longer
    // count.
    EXPECT_EQ(backoff.delay_for("10.0.0.1", now + limits::kLoginFailuresForgottenAfter).count(), 0);
    // A failure after that time starts a new count at one instead of adding to the old one, so
    // there is no delay again and no second burst.
    bursts += backoff.failed("10.0.0.1", now + limits::kLoginFailuresForgottenAfter);
    EXPECT_EQ(backoff.delay_for("10.0.0.1", now + limits::kLoginFailuresForgottenAfter).count(), 0);
    EXPECT_EQ(bursts, 1);
}

// One address's story of failed and successful logins, then how long its next request waits and
// whether its passwords are still checked once the budget of refused logins is spent.
TEST(ServiceParsers, LoginFailuresOutliveASuccessAndOnlyAClearRecordIsTrusted) {
    using std::chrono::hours;
    using std::chrono::seconds;
    // One or more logins at the same moment. The time is an offset from the start of the row, and
    // times repeats the step.
    struct Step {
        enum { fail, succeed } what;
        LoginBackoff::Clock::duration at;
        int times = 1;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        LoginBackoff::Clock::duration asked_at;
        std::chrono::milliseconds delay;
        bool trusted;
    };
    const auto forgotten = limits::kLoginFailuresForgottenAfter;
    // The second and third rows differ in what a success can do: it earns trust, but it does not
    // wipe out earlier failures, so the shared address still waits. A single failure causes no
    // delay yet already takes the trust away. In the fifth row the failures have aged out while
    // the success has not, so trust returns without a new login. That row needs
    // kLoginFailuresForgottenAfter to be shorter than kRecentLoginKept.
    const Case cases[] = {
        {"a stranger", {}, {}, {}, false},
        {"logged in", {{Step::succeed, {}}}, seconds(1), {}, true},
        {"a guesser sharing a host's address",
         {{Step::fail, {}, limits::kFreeLoginFailures}, {Step::succeed, seconds(1)}}, seconds(1),
         limits::kFirstLoginDelay, false},
        {"a failure after the success", {{Step::succeed, {}}, {Step::fail, seconds(1)}}, seconds(1), {}, false},
        {"the failures forgotten, the success not",
         {{Step::succeed, {}}, {Step::fail, {}, limits::kFreeLoginFailures + 1}}, forgotten, {}, true},
        {"the success too long ago", {{Step::succeed, {}}}, limits::kRecentLoginKept, {}, false},
    };
    for (const auto& c : cases) {
        RecentLogins hosts("", 8, limits::kRecentLoginKept);
        LoginBackoff backoff(hosts);
        const auto start = LoginBackoff::Clock::now();
        for (const Step& step : c.steps)
            for (int i = 0; i < step.times; ++i) {
                if (step.what == Step::fail)
                    backoff.failed("10.0.0.1", start + step.at);
                else
                    backoff.succeeded("10.0.0.1", start + step.at);
            }
        EXPECT_EQ(backoff.delay_for("10.0.0.1", start + c.asked_at), c.delay) << c.what;
        EXPECT_EQ(backoff.trusted("10.0.0.1", start + c.asked_at), c.trusted) << c.what;
        // The two rows with failures still on record are picked out by their text, so renaming
        // either of them means changing it here too. The string_view makes this a comparison of
        // contents and not of pointers.
        EXPECT_EQ(backoff.has_failures("10.0.0.1", start + c.asked_at), c.what == std::string_view("a guesser sharing a host's address") ||
                                                                           c.what == std::string_view("a failure after the success"))
            << c.what;
        EXPECT_FALSE(backoff.trusted("10.0.0.2", start + c.asked_at)) << c.what << ": only that address";
    }
}

// A connection kept alive for 3 requests or 60 s: the requests answered, at seconds from its
// opening, and whether it may wait for another after each.
TEST(ServiceParsers, KeepAliveQuotaEndsAConnectionByCountOrByAge) {
    struct Case {
        const char* what;
        std::vector<int> answered_at;
        std::vector<bool> another;
    };
    // In the last row just one of three requests has been used, but 61 s are more than 60, so age
    // alone ends the connection.
    const Case cases[] = {
        {"by count", {0, 1, 2}, {true, true, false}},
        {"by age", {0, 59, 60}, {true, true, false}},
        {"the first answer after its time", {61}, {false}},
    };
    for (const auto& c : cases) {
        const auto opened = KeepAliveQuota::Clock::now();
        KeepAliveQuota quota(3, std::chrono::seconds(60), opened);
        std::vector<bool> another;
        // Each call counts one answered request and also tells whether another may follow, so it
        // must be made exactly once per answer.
        for (int at : c.answered_at) another.push_back(quota.answered(opened + std::chrono::seconds(at)));
        EXPECT_EQ(another, c.another) << c.what;
    }
}

// A gate for 2 strangers' handshakes a second, each waiting 1 s at most, 4 waiting or under way
// in all. Each step asks at a time (ms from the start) for a stranger or a trusted address, or
// ends the oldest turn still held; what each ask got: its wait in ms, or -1 for refused.
TEST(ServiceParsers, HandshakeGateSpacesStrangersOutAndBoundsThoseInFlight) {
    // A step that ends a turn is written {-1}; its other two members keep their defaults and are
    // not read.
    struct Step {
        int at_ms;  // -1: the oldest turn ends
        bool trusted = false;
        int wait_ms = 0;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Two a second means one stranger every 500 ms: three asks at once wait 0, 500 and 1000 ms,
    // and a fourth would need 1500 ms, over the 1 s allowed. A trusted ask uses up no slot, so the
    // next stranger still gets 1000. In the last row four turns are held, a stranger is refused,
    // but a trusted address is admitted as the fifth. Therefore two turns must end, from 5 to 3,
    // before a stranger gets in again.
    const Case cases[] = {
        {"spaced by the rate, then too long a wait", {{0, false, 0}, {0, false, 500}, {0, false, 1000}, {0, false, -1}}},
        {"time catches up", {{0, false, 0}, {0, false, 500}, {2000, false, 0}}},
        {"the trusted never wait", {{0, false, 0}, {0, false, 500}, {0, true, 0}, {0, false, 1000}}},
        {"no more than four in flight",
         {{0, true, 0}, {0, true, 0}, {0, true, 0}, {0, false, 0}, {5000, false, -1}, {5000, true, 0}, {-1}, {5000, false, -1},
          {-1}, {5000, false, 0}}},
    };
    for (const auto& c : cases) {
        HandshakeGate gate(4, 2, std::chrono::seconds(1));
        const auto start = HandshakeGate::Clock::now();
        // A turn counts as in flight for as long as its object lives, so admitted ones are stored
        // here. Declared after the gate, they are destroyed before it.
        std::deque<std::unique_ptr<HandshakeGate::Turn>> turns;
        int i = 0;
        for (const Step& step : c.steps) {
            ++i;
            if (step.at_ms < 0) {
                // Destroying the oldest turn is what gives its place back; there is no separate
                // call for it.
                turns.pop_front();
                continue;
            }
            auto admission = gate.admit(step.trusted, start + std::chrono::milliseconds(step.at_ms));
            // A missing turn means refused, and admission.wait is read just when there is one.
            const int wait = admission.turn
                                 ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(admission.wait).count())
                                 : -1;
            EXPECT_EQ(wait, step.wait_ms) << c.what << ", step " << i;
            if (admission.turn) turns.push_back(std::move(admission.turn));
        }
        // Refused asks must leave nothing behind in the count, and ended turns must have left it.
        EXPECT_EQ(gate.in_flight(), turns.size()) << c.what;
    }
}

// A budget of 2 refusals a second with 4 saved, the last 2 kept for addresses without failures:
// each step takes one at a time (in ms from the start) for an address with failures ("F") or
// without ("c"), or gives one back ("+"); what each take got.
TEST(ServiceParsers, RefusedLoginBudgetGrowsBackAtItsRateAndKeepsAShareForCleanAddresses) {
    struct Step {
        int at_ms;
        char who;  // 'F', 'c' or '+'
        bool taken = false;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Half a second grows one refusal back: after 400 ms there is 0.8 of one, which is not enough.
    // Growth stops at 4, so ten idle seconds do not give 20. An address with failures must leave 2
    // behind and so needs 3: it takes from 4 and from 3, then is refused at 2. In the last row the
    // budget is empty at 0 ms, holds 2 at 1000 ms, where "F" is refused, and 3 at 1500 ms, where
    // it succeeds.
    const Case cases[] = {
        {"the saved ones, then none", {{0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {0, 'c', false},
                                       {400, 'c', false}}},
        {"one more every half second", {{0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {500, 'c', true},
                                        {500, 'c', false}, {1000, 'c', true}}},
        {"never more than saved", {{0, 'c', true}, {10000, 'c', true}, {10000, 'c', true}, {10000, 'c', true},
                                   {10000, 'c', true}, {10000, 'c', false}}},
        {"a right password gives its share back", {{0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {0, 'c', true},
                                                   {0, '+'}, {0, 'c', true}, {0, 'c', false}}},
        {"failing addresses stop short of the kept share",
         {{0, 'F', true}, {0, 'F', true}, {0, 'F', false}, {0, 'c', true}, {0, 'c', true}, {0, 'c', false}}},
        {"the kept share grows back first",
         {{0, 'F', true}, {0, 'F', true}, {0, 'c', true}, {0, 'c', true}, {500, 'F', false}, {500, 'c', true},
          {1000, 'F', false}, {2000, 'F', true}}},
        {"the clean spend it all, then the failing wait",
         {{0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {0, 'c', true}, {1000, 'F', false}, {1500, 'F', true}}},
    };
    for (const auto& c : cases) {
        // In order: the rate per second, the most that can be saved, and the part of it kept for
        // addresses without failures.
        RefusedLoginBudget budget(2, 4, 2);
        const auto start = RefusedLoginBudget::Clock::now();
        int i = 0;
        for (const Step& step : c.steps) {
            ++i;
            if (step.who == '+') {
                // Takes no time argument; the share is back at once, for the very next take at the
                // same moment.
                budget.give_back();
                continue;
            }
            EXPECT_EQ(budget.take(start + std::chrono::milliseconds(step.at_ms), step.who == 'F'), step.taken)
                << c.what << ", step " << i;
        }
    }
}

// Overall, the budget refuses no more than its rate and burst, however the crowd mixes addresses
// with failures and without: a second of asks every millisecond, alternating.
TEST(ServiceParsers, RefusedLoginBudgetKeepsItsOverallBoundWhoeverAsks) {
    // Uses the service's real limits, not the small numbers of the table above, so a change of
    // those limits is tested too.
    RefusedLoginBudget budget(limits::kRefusedLoginsPerSecond, limits::kRefusedLoginsSaved, limits::kRefusedLoginsKeptForClean);
    const auto start = RefusedLoginBudget::Clock::now();
    int taken = 0;
    // Even milliseconds ask as an address with failures, odd ones as one without. Each successful
    // take adds one to the sum.
    for (int ms = 0; ms < 1000; ++ms) taken += budget.take(start + std::chrono::milliseconds(ms), ms % 2 == 0);
    // At most the full savings and one second's growth can be handed out.
    EXPECT_LE(taken, limits::kRefusedLoginsSaved + limits::kRefusedLoginsPerSecond);
    // One less is allowed because the last ask comes at 999 ms, when the final refusal of that
    // second has not fully grown back.
    EXPECT_GE(taken, limits::kRefusedLoginsSaved + limits::kRefusedLoginsPerSecond - 1);
}

// A table of three places, per peer two. Each step opens a connection from a peer, closes one,
// or marks one proven; the connections a full table closed to make room are listed in order.
TEST(ServiceParsers, AFullConnectionTableMakesRoomFromTheOldestUnprovenConnection) {
    // The rows fill in only what their kind of step needs. An open has no connection number, and a
    // close or prove gives an empty peer that is not read.
    struct Step {
        enum { open, close, prove } what;
        std::string peer;  // open: from whom
        int connection;    // close, prove: which, counted from 0 in the order opened
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<int> closed_for_room;
        std::vector<int> refused;  // the opens refused, by the number they would have had
    };
    // Room is made in the order of opening, skipping proven connections: with 0 proven, the fourth
    // open closes 1. When all three are proven there is nothing to close and the newcomer is
    // refused. In the last row the table is full and the third "a" is also over its own limit. The
    // per-peer limit must be decided first, or a peer could push out others and still be turned
    // away.
    const Case cases[] = {
        {"room to spare", {{Step::open, "a"}, {Step::open, "b"}, {Step::open, "c"}}, {}, {}},
        {"full: the oldest goes",
         {{Step::open, "a"}, {Step::open, "b"}, {Step::open, "c"}, {Step::open, "d"}, {Step::open, "e"}},
         {0, 1}, {}},
        {"a proven connection stays",
         {{Step::open, "a"}, {Step::prove, "", 0}, {Step::open, "b"}, {Step::open, "c"}, {Step::open, "d"}},
         {1}, {}},
        {"all proven: refused",
         {{Step::open, "a"}, {Step::open, "b"}, {Step::open, "c"}, {Step::prove, "", 0}, {Step::prove, "", 1},
          {Step::prove, "", 2}, {Step::open, "d"}},
         {}, {3}},
        {"a closed connection's place is free again",
         {{Step::open, "a"}, {Step::open, "b"}, {Step::open, "c"}, {Step::close, "", 1}, {Step::open, "d"}}, {}, {}},
        {"over the per-peer limit: refused, nothing closed",
         {{Step::open, "a"}, {Step::open, "a"}, {Step::open, "b"}, {Step::open, "a"}}, {}, {3}},
    };
    for (const auto& c : cases) {
        ConnectionTable table(3, 2);
        std::vector<std::unique_ptr<ConnectionTable::Ticket>> tickets;
        std::vector<int> closed, refused;
        for (const Step& step : c.steps) {
            // Refused opens are numbered as well, since their empty ticket is stored too. This
            // keeps a connection's number equal to its index in tickets.
            const int number = static_cast<int>(tickets.size());
            if (step.what == Step::open) {
                // The callback just notes which connection was told to close and does not release
                // its ticket. The number is captured by value, as it changes with every step.
                auto admission = table.admit(step.peer, [&closed, number] { closed.push_back(number); });
                if (!admission.ticket) refused.push_back(number);
                tickets.push_back(std::move(admission.ticket));
            } else if (step.what == Step::close) {
                // Releasing the ticket is how a connection leaves the table and frees its place.
                tickets[static_cast<size_t>(step.connection)].reset();
            } else {
                tickets[static_cast<size_t>(step.connection)]->mark_proven();
            }
        }
        EXPECT_EQ(closed, c.closed_for_room) << c.what;
        EXPECT_EQ(refused, c.refused) << c.what;
        // Holds even though the tickets of connections closed for room are still in the vector, so
        // the table must stop counting a connection when it tells it to close.
        EXPECT_LE(table.open(), 3u) << c.what;
    }
}

// Addresses that logged in, their trust carried over a restart by the file: each case logs some
// in (at hours from the start, by the clocks of the first run), restarts a while later (the
// steady clock starts afresh, the wall clock runs on) and asks who is trusted then.
TEST(ServiceParsers, RecentLoginsOutliveARestartWithinTheirAgeAndCount) {
    using std::chrono::hours;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> logins;  // address, hour
        int restart_hour;
        std::vector<std::string> trusted_after;
    };
    // Ages at the restart decide: 25 h is too old, 5 h and 23 h are not, so these rows rely on
    // kRecentLoginKept being more than 23 h and at most 25 h. The third row shows that a repeated
    // login must reach the file with its new time, because its first login alone would be 25 h
    // old. With three places, the fourth address pushes out the one seen longest ago.
    const Case cases[] = {
        {"trusted again after a restart", {{"10.0.0.1", 0}, {"fd00::1", 0}}, 1, {"10.0.0.1", "fd00::1"}},
        {"too old by the wall clock", {{"10.0.0.1", 0}, {"10.0.0.2", 20}}, 25, {"10.0.0.2"}},
        {"a later login saved again", {{"10.0.0.1", 0}, {"10.0.0.1", 2}}, 25, {"10.0.0.1"}},
        {"the longest unseen goes when full", {{"10.0.0.1", 0}, {"10.0.0.2", 1}, {"10.0.0.3", 2}, {"10.0.0.4", 3}},
         4, {"10.0.0.2", "10.0.0.3", "10.0.0.4"}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string file = dir / "trusted-hosts.json";
        // Fixed instants: every time the hosts see is handed to them, none read off a clock.
        const auto steady = RecentLogins::Clock::time_point{} + hours(1);
        const RecentLogins::WallClock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
        {
            // The first run lives in its own block, so it is gone before the second one opens the
            // same file.
            RecentLogins hosts(file, 3, limits::kRecentLoginKept);
            // The file does not exist yet, and load must treat that as success with no hosts.
            ASSERT_TRUE(hosts.load(steady, wall)) << c.what;
            // Both clocks are handed over for the same moment, the steady one for ages within this
            // run and the wall one for the file.
            for (const auto& [address, hour] : c.logins) hosts.logged_in(address, steady + hours(hour), wall + hours(hour));
        }
        RecentLogins restarted(file, 3, limits::kRecentLoginKept);
        // Far off from the first run's steady times, so a login's age can come out right just when
        // it is worked out from the wall clock times in the file.
        const auto later = steady + hours(1000);  // another boot's steady clock
        ASSERT_TRUE(restarted.load(later, wall + hours(c.restart_hour))) << c.what;
        std::vector<std::string> trusted;
        // The addresses are asked in this fixed order, and trusted_after must list them in the
        // same order for the comparison to hold.
        for (const std::string address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "fd00::1"})
            if (restarted.contains(address, later)) trusted.push_back(address);
        EXPECT_EQ(trusted, c.trusted_after) << c.what << "\n" << test::read_file(file);
        // Loading does not make trust endless: one full period after the restart it has run out in
        // every row.
        EXPECT_FALSE(restarted.contains("10.0.0.1", later + limits::kRecentLoginKept)) << c.what;
    }
}

// A trusted hosts file that cannot be used: what it costs, and whether the service may start.
TEST(ServiceParsers, ARecentLoginsFileThatCannotBeUsed) {
    test::TempDir dir;
    const std::string file = dir / "trusted-hosts.json";
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool fatal;
    };
    // Bad contents cost just the remembered hosts, while anything but a regular file at this path
    // is fatal. The link leads to a readable regular file, yet it is fatal and not merely bad
    // JSON, so the link itself is refused. The FIFO has no writer, and a plain blocking open for
    // reading would hang the test here.
    const Case cases[] = {
        {"no JSON", [&] { test::write_file(file, "{\"hosts\": ["); }, false},
        {"no address", [&] { test::write_file(file, R"({"hosts": [{"address": "host", "last_login": 1}]})"); }, false},
        {"a time out of range",
         [&] { test::write_file(file, R"({"hosts": [{"address": "10.0.0.1", "last_login": -5}]})"); }, false},
        {"a directory", [&] { std::filesystem::create_directory(file); }, true},
        {"a FIFO", [&] { ::mkfifo(file.c_str(), 0600); }, true},
        {"a symbolic link", [&] { std::filesystem::create_symlink("/etc/passwd", file); }, true},
    };
    for (const auto& c : cases) {
        // Clears whatever the previous row planted, be it file, directory, FIFO or link. A link is
        // removed without touching its target, and a missing path is no error.
        std::filesystem::remove_all(file);
        c.plant();
        RecentLogins hosts(file, 8, limits::kRecentLoginKept);
        const auto loaded = hosts.load(RecentLogins::Clock::time_point{}, std::chrono::sys_days{std::chrono::year{2026} / 12 / 15});
        // An assertion that ends the test, since error may be read just when loading failed.
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error().fatal, c.fatal) << c.what << ": " << loaded.error().message;
        // A file that fails must not leave some of its hosts trusted.
        EXPECT_EQ(hosts.size(), 0u) << c.what;
    }
}

// Which peers an allow-list admits, IPv4 (also as an IPv4-mapped IPv6 peer) and IPv6; and which
// entries it refuses.
TEST(ServiceParsers, AddressAllowListAdmitsOnlyItsNetworks) {
    // One network of each kind: a wide IPv4 range, a single IPv4 address, and an IPv6 range that
    // fixes the first two groups.
    const auto list = AddressAllowList::parse({"10.1.0.0/16", "192.0.2.7/32", "fd00:12::/32"});
    ASSERT_TRUE(list) << list.error().message;
    struct Case {
        const char* peer;
        bool admitted;
    };
    const Case cases[] = {
        {"10.1.0.1", true},    {"10.1.255.255", true}, {"10.2.0.1", false},        {"192.0.2.7", true},
        {"192.0.2.8", false},  {"::ffff:10.1.2.3", true}, {"::ffff:10.2.2.3", false}, {"fd00:12::5", true},
        {"fd00:13::5", false}, {"127.0.0.1", false},   {"::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list->admits(boost::asio::ip::make_address(c.peer)), c.admitted) << c.peer;
    // A list without entries restricts nothing, the opposite of a list that matches nobody. Code
    // that builds a list must not end up with an empty one by accident.
    EXPECT_TRUE(AddressAllowList{}.admits(boost::asio::ip::make_address("203.0.113.9"))) << "empty: every address";
    for (const std::string wrong : {"10.1.0.0", "10.1.0.1/16", "10.1.0.0/33", "host/8", "fd00::1/16", "", "10.1.0.0/16 "})
        EXPECT_FALSE(AddressAllowList::parse({wrong})) << wrong;
}

// The order of the calls matters: each successful contains renews the entry's time, so the later
// checks depend on the earlier ones.
TEST(ServiceParsers, VerifiedCredentialsAreKnownAgainOnlyAsTheyWereAndOnlyForAWhile) {
    VerifiedCredentials verified;
    const auto now = VerifiedCredentials::Clock::now();
    verified.add("Basic cmVpbWFnZTpwdw==", now);
    EXPECT_TRUE(verified.contains("Basic cmVpbWFnZTpwdw==", now + std::chrono::minutes(1)));
    // Differs from the stored header in a single character, so the whole value has to match.
    EXPECT_FALSE(verified.contains("Basic cmVpbWFnZTpwdx==", now)) << "another header";
    EXPECT_FALSE(verified.contains("", now));
    // Used a minute ago, so kept until that long after.
    EXPECT_TRUE(verified.contains("Basic cmVpbWFnZTpwdw==", now + limits::kVerifiedCredentialsKept));
    // The last successful use was at now + kVerifiedCredentialsKept. This asks one full period and
    // a minute after that, so the entry has expired.
    EXPECT_FALSE(verified.contains("Basic cmVpbWFnZTpwdw==",
                                   now + std::chrono::minutes(1) + 2 * limits::kVerifiedCredentialsKept));
}

}  // namespace
}  // namespace vmr
