#include "transfer/ftp_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/ftp_error.hpp"

namespace vmr {
namespace {

// Feeds the chunks one after the other and collects every reply that completes.
std::vector<std::string> replies_from(const std::vector<std::string>& chunks) {
    FtpReplyReader reader;
    std::vector<std::string> replies;
    for (const auto& chunk : chunks) {
        reader.feed(chunk);
        while (auto reply = reader.next()) replies.push_back(*reply);
    }
    return replies;
}

struct ReaderCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> replies;
};

TEST(FtpReplyReader, SplitsTheStreamIntoReplies) {
    const std::string long_line(8191, 'x');  // with its line end exactly at the limit
    const ReaderCase cases[] = {
        {"crlf", {"220 ready\r\n"}, {"220 ready"}},
        {"lone lf", {"220 ready\n331 more\n"}, {"220 ready", "331 more"}},
        {"lone cr", {"220 ready\r331 more\r"}, {"220 ready", "331 more"}},
        {"incomplete line waits", {"220 rea"}, {}},
        {"line split across chunks", {"220 re", "ady\r", "\n230 ok\r\n"}, {"220 ready", "230 ok"}},
        {"cr lf split across chunks is one line end", {"220 a\r", "\n", "230 b\r\n"}, {"220 a", "230 b"}},
        {"cr then cr is an empty line", {"220 a\r\r230 b\r\n"}, {"220 a", "", "230 b"}},
        {"multi-line", {"220-first\r\n220-second\n middle\r220 last\r\n"}, {"220-first\n220-second\n middle\n220 last"}},
        {"multi-line waits for its last line", {"220-first\r\n220-second\r\n"}, {}},
        {"other code does not end it", {"220-a\r\n221 b\r\n220 c\r\n"}, {"220-a\n221 b\n220 c"}},
        {"code alone ends it", {"211-a\r\n211\r\n"}, {"211-a\n211"}},
        {"short first line", {"22\r\n"}, {"22"}},
        {"latin-1 decoded", {"220 caf\xe9 \xff\r\n"}, {"220 caf\xc3\xa9 \xc3\xbf"}},
        {"controls made visible", {"421 \x1b]0;t\x07\x9b" "2J\r\n"}, {"421 \\x1b]0;t\\x07\\x9b2J"}},
        {"in every line of a multi-line reply", {"530-\x1b[2J\r\n530 \x1b[31m\r\n"}, {"530-\\x1b[2J\n530 \\x1b[31m"}},
        {"longest line", {"220 " + long_line.substr(4) + "\r\n"}, {"220 " + long_line.substr(4)}},
    };
    for (const auto& c : cases) EXPECT_EQ(replies_from(c.chunks), c.replies) << c.name;
}

TEST(FtpReplyReader, RefusesOverlongLines) {
    const std::string over(8192, 'x');  // its line end makes 8193
    const std::vector<std::vector<std::string>> cases = {
        {over + "\r\n"},
        {over},  // fails before the line end arrives
        {"220-a\r\n" + over + "\n"},
        {over.substr(0, 5000), over.substr(5000) + "\n"},
    };
    for (const auto& chunks : cases) EXPECT_THROW(replies_from(chunks), FtpError) << chunks.size();
}

// An endless multi-line reply (a greeting before TLS included) is cut off, by lines or by bytes.
TEST(FtpReplyReader, BoundsAMultiLineReply) {
    const auto multi = [](size_t lines, size_t line_length) {
        std::string text = "220-first\r\n";
        for (size_t i = 2; i < lines; ++i) text += "220-" + std::string(line_length, 'x') + "\r\n";
        return text + "220 last\r\n";
    };
    EXPECT_EQ(replies_from({multi(kMaxReplyLines, 10)}).size(), 1u) << "the most lines";
    EXPECT_THROW(replies_from({multi(kMaxReplyLines + 1, 10)}), FtpError) << "one line too many";
    EXPECT_THROW(replies_from({multi(kMaxReplyBytes / 1000 + 4, 1000)}), FtpError) << "too many bytes";
    // Fed a line at a time, as a peer that never ends would send it: the reader gives up.
    FtpReplyReader reader;
    reader.feed("220-endless\r\n");
    EXPECT_THROW(
        for (int i = 0; i < 100000; ++i) {
            reader.feed("220-more\r\n");
            reader.next();
        },
        FtpError);
}

TEST(FtpReplyReader, KnowsWhatIsLeftAfterAReply) {
    FtpReplyReader reader;
    reader.feed("234 go ahead\r\n");
    ASSERT_TRUE(reader.next());
    EXPECT_FALSE(reader.has_pending());
    reader.feed("234 go ahead\r\nX");
    ASSERT_TRUE(reader.next());
    EXPECT_TRUE(reader.has_pending());
}

TEST(FtpReply, Classes) {
    const std::pair<const char*, char> cases[] = {{"150 ok", '1'}, {"226 done", '2'}, {"331 more", '3'},
                                                  {"421 bye", '4'}, {"530 no", '5'},    {"620 odd", 0},
                                                  {"x20 odd", 0},   {"", 0},            {"0", 0}};
    for (const auto& [reply, expected] : cases) {
        EXPECT_EQ(reply_class(reply), expected) << reply;
        EXPECT_EQ(reply_accepted(reply), expected >= '1' && expected <= '3') << reply;
    }
}

TEST(FtpCommand, EncodesLatin1AndRefusesTheRest) {
    EXPECT_EQ(encode_command("USER alice"), "USER alice\r\n");
    EXPECT_EQ(encode_command("ACCT "), "ACCT \r\n");
    EXPECT_EQ(encode_command("PASS p\xc3\xa4ss\xc3\xbf"), "PASS p\xe4ss\xff\r\n");
    EXPECT_EQ(encode_command("PASS \xc2\xa0"), "PASS \xa0\r\n");

    const char* refused[] = {
        "PASS \xe2\x82\xac",       // the euro sign, U+20AC
        "PASS \xc4\x80",           // U+0100, the first character past ISO 8859-1
        "PASS \xf0\x9f\x94\x91",   // outside the BMP
        "PASS \xc3",               // a cut-off sequence
        "PASS \xe9",               // a Latin-1 byte that is not UTF-8
        "PASS a\r\nDELE x",
        "PASS a\n",
        "PASS a\r",
    };
    for (const char* text : refused) {
        try {
            encode_command(text);
            ADD_FAILURE() << "sent: " << text;
        } catch (const FtpError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("PASS not sent", 0), 0u) << message;
            EXPECT_EQ(message.find(std::string(text).substr(5)), std::string::npos) << "the argument leaked: " << message;
        }
    }
}

TEST(Latin1, DecodesEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string utf8 = latin1_to_utf8(all);
    EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
    EXPECT_EQ(encode_command(utf8.substr(0, 10) + utf8.substr(14)), all.substr(0, 10) + all.substr(14) + "\r\n");
}

// Which refusals a download waits out: the server says it cannot serve now, not that it never will.
TEST(FtpReply, RefusalsThatMayPass) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"421 Service not available, closing control connection", true},
        {"425 Can't open data connection", true},
        {"426 Connection closed; transfer aborted", true},
        {"450 File unavailable", true},
        {"451-Local error\n451 in processing", true},
        {"452 Insufficient storage", false},
        {"4210 not a code", false},
        {"530 Login incorrect", false},
        {"550 No such file", false},
        {"501 Syntax error", false},
        {"junk", false},
    };
    for (const auto& [reply, passing] : cases) {
        const FtpError error = reply_refused(reply);
        EXPECT_EQ(error.passing(), passing) << reply;
        EXPECT_STREQ(error.what(), reply);
    }
}

}  // namespace
}  // namespace vmr
