// The service's parsers of outside input, one table each: the Authorization header, the file
// name, the state file, the request's framing and limits, and the log's escaping.
#include <boost/beast/http/error.hpp>

#include <string>

#include <gtest/gtest.h>

#include "service/admission/credentials.hpp"
#include "service/digests/digest_store.hpp"
#include "service/digests/template_file.hpp"
#include "service/http/http_limits.hpp"
#include "service/http/request_parser.hpp"
#include "service/service_log.hpp"
#include "service/service_routes.hpp"
#include "peers/service_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

using namespace vmr::service;

TEST(ServiceParsers, AuthorizationHeader) {
    // A cheap hash keeps the table fast; the check is the same for every crypt method.
    static const std::string hash = test::password_hash("s3cret");
    const Credentials credentials("reimage", hash);
    const auto basic = [](const std::string& pair) { return "Basic " + test::base64(pair); };
    struct Case {
        std::string header;
        bool accepted;
    };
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
    for (const auto& c : cases) EXPECT_EQ(credentials.accepts(c.header), c.accepted) << visible_log_text(c.header, 80);
}

TEST(ServiceParsers, FileNames) {
    struct Case {
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {"vps_base.qcow2", true}, {"a", true},           {"..a", true},          {"a b", true},
        {"\xc3\xa9t\xc3\xa9", true}, {std::string(255, 'a'), true},
        {"", false},              {".", false},          {"..", false},          {"a/b", false},
        {"/", false},             {"a\nb", false},       {"a\tb", false},        {"a\x7f", false},
        {std::string(1, '\0'), false}, {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plain_file_name(c.name), c.plain) << visible_log_text(c.name);
}

TEST(ServiceParsers, StateFile) {
    const std::string entry =
        R"({"path": "/t/a.img", "device": 1, "inode": 2, "size": 3, "mtime_ns": 4, "md5": "0123456789abcdef0123456789abcdef"})";
    struct Case {
        const char* what;
        std::string text;  // empty: no file at all
        bool usable;
        bool known;
    };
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
        test::TempDir dir;
        if (!c.text.empty()) test::write_file(dir / "state.json", c.text);
        DigestStore store(dir / "state.json");
        EXPECT_EQ(store.load().has_value(), c.usable) << c.what;
        EXPECT_EQ(store.find(FileIdentity{1, 2, 3, 4}).has_value(), c.known) << c.what;
    }
}

// Feeds bytes to the request parser as a connection would, in pieces of `piece` bytes.
boost::beast::error_code parse(RequestParser& parser, const std::string& bytes, size_t piece = 7) {
    boost::beast::error_code ec;
    std::string pending;
    for (size_t at = 0; at < bytes.size() && !ec && !parser.is_done(); at += piece) {
        pending += bytes.substr(at, piece);
        // The parser may take part of what it is given; the rest is offered again before more comes.
        for (size_t used = 1; used > 0 && !pending.empty() && !ec && !parser.is_done();) {
            used = parser.put(boost::asio::buffer(pending), ec);
            if (ec == boost::beast::http::error::need_more) ec = {};
            pending.erase(0, used);
        }
    }
    return ec;
}

TEST(ServiceParsers, RequestFramingAndLimits) {
    namespace http = boost::beast::http;
    const std::string head = "POST /check_md5 HTTP/1.1\r\nHost: h\r\n";
    std::string many_lines, lines_at_limit;
    for (int i = 0; i < limits::kHeaderLines; ++i) many_lines += "X-" + std::to_string(i) + ": v\r\n";
    lines_at_limit = many_lines.substr(many_lines.find("\r\n") + 2);  // Host is one of them
    struct Case {
        const char* what;
        std::string bytes;
        boost::beast::error_code error;
        std::string body;
    };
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
        RequestParser parser;
        EXPECT_EQ(parse(parser, c.bytes), c.error) << c.what;
        if (!c.error) {
            EXPECT_TRUE(parser.is_done()) << c.what;
            EXPECT_EQ(parser.request().body, c.body) << c.what;
        }
    }
}

TEST(ServiceParsers, RequestKeepsTheFirstAuthorizationAndTellsLongTargetsFromLongHeaders) {
    RequestParser parser;
    ASSERT_FALSE(parse(parser, "POST /a%5Fb?x=1 HTTP/1.1\r\nHost: h\r\nAuthorization: first\r\nauthorization: second\r\n"
                               "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(parser.request().method, "POST");
    EXPECT_EQ(path_of(parser.request().target), "/a_b");
    EXPECT_EQ(parser.request().authorization, "first");
    EXPECT_EQ(parser.request().expect, "100-continue");
    EXPECT_FALSE(parser.request().keep_alive);

    RequestParser long_target;
    EXPECT_EQ(parse(long_target, "GET /" + std::string(9000, 'a')), boost::beast::http::error::header_limit);
    EXPECT_FALSE(long_target.request_line_seen());
    RequestParser long_header;
    EXPECT_EQ(parse(long_header, "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), 1 << 20), boost::beast::http::error::header_limit);
    EXPECT_TRUE(long_header.request_line_seen());
}

TEST(ServiceParsers, LogEscapesEverythingATerminalWouldActOn) {
    struct Case {
        std::string text;
        std::string shown;
    };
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
    EXPECT_EQ(visible_log_text(std::string(300, 'a'), 10), std::string(10, 'a') + "...");
}

}  // namespace
}  // namespace vmr
