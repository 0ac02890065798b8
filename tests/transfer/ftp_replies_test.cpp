/*
 * Checks the three FTP reply readers, for file size, PASV port and EPSV port, in two ways. Tables
 * of replies with known outcomes go through one shared checker, which compares the value or
 * demands an FtpError that quotes the reply. A last test mutates valid replies at random and feeds
 * each result to all three readers, checking only port range and exception type.
 */
#include "transfer/ftp_replies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "transfer/ftp_error.hpp"

namespace vmr {
namespace {

// The expected value is 64 bits wide so that one table type holds both file sizes and ports.
struct Case {
    std::string reply;
    std::optional<std::uint64_t> expected;  // nothing: the reply must be refused
};

template <typename Parse>
void check_cases(const std::vector<Case>& cases, Parse parse) {
    for (const auto& c : cases) {
        // Names the reply in any failure below, since every row shares the same assertion lines.
        SCOPED_TRACE(c.reply);
        if (c.expected) {
            EXPECT_EQ(parse(c.reply), *c.expected);
        } else {
            // Only FtpError is caught, so a reader that throws another type fails the test instead
            // of passing as a refusal.
            try {
                parse(c.reply);
                ADD_FAILURE() << "accepted";
            } catch (const FtpError& e) {
                // The reply itself is always part of the message, so the operator sees what came back.
                EXPECT_NE(std::string(e.what()).find(c.reply), std::string::npos) << e.what();
            }
        }
    }
}

// Blanks around the number are tolerated, but signs, hex and trailing words are not. The largest
// accepted value is 2^64 - 1, and one more must be refused rather than wrap to 0.
TEST(SizeReply, ReadsTheNumberAfterTheCode) {
    check_cases(
        {
            {"213 0", 0},
            {"213 2147483648", 2147483648ULL},
            {"213    77  ", 77},
            {"213\t12", 12},
            {"213 18446744073709551615", 18446744073709551615ULL},
            {"213 18446744073709551616", std::nullopt},  // does not fit
            {"213", std::nullopt},
            {"213 ", std::nullopt},
            {"213 12 bytes", std::nullopt},
            {"213 -5", std::nullopt},
            {"213 +5", std::nullopt},
            {"213 0x10", std::nullopt},
            {"2130 5", std::nullopt},  // a four-digit code is no 213
            {"250 5", std::nullopt},
            {"150 5", std::nullopt},
            {"213-5\n213 end", std::nullopt},
        },
        parse_size_reply);
}

// The port is the fifth number times 256 plus the sixth: 117,48 gives 29952 + 48 = 30000.
// Parentheses are optional, but exactly six numbers are needed.
TEST(PasvReply, TakesThePortFromTheSixNumbers) {
    check_cases(
        {
            {"227 Entering Passive Mode (127,0,0,1,117,48)", 117 * 256 + 48},
            {"227 Entering Passive Mode (10,1,2,3,0,21).", 21},
            {"227 =192,168,1,2,255,255", 65535},
            {"227 Entering Passive Mode 1,2,3,4,5,6", 5 * 256 + 6},
            {"227 OK (1,2,3,4,5,6) (7,8,9,10,11,12)", 5 * 256 + 6},  // the first tuple counts
            {"227 Entering Passive Mode (127,0,0,1,0,0)", std::nullopt},    // port 0
            {"227 Entering Passive Mode (127,0,0,1,256,1)", std::nullopt},  // not a byte
            {"227 Entering Passive Mode (127,0,0,1,1000,1)", std::nullopt},
            {"227 Entering Passive Mode (127,0,0,1,117)", std::nullopt},
            {"227 Entering Passive Mode (127,0,0,1,117,48,9)", std::nullopt},
            {"227 Entering Passive Mode", std::nullopt},
            {"227", std::nullopt},
            {"228 Entering Passive Mode (127,0,0,1,117,48)", std::nullopt},
            {"229 Entering Extended Passive Mode (|||6446|)", std::nullopt},
        },
        parse_pasv_port);
}

// The delimiter need not be a bar, but all four must match and the parentheses are required. Were
// digits allowed to delimit, 111644461 would read as port 64446, which is in range, so the range
// check alone would not refuse it.
TEST(EpsvReply, TakesThePortBetweenTheDelimiters) {
    check_cases(
        {
            {"229 Entering Extended Passive Mode (|||6446|)", 6446},
            {"229 Extended Passive mode OK (|||65535|)", 65535},
            {"229 (!!!1!)", 1},
            {"229 Entering Extended Passive Mode (|||0|)", std::nullopt},
            {"229 Entering Extended Passive Mode (|||65536|)", std::nullopt},
            {"229 Entering Extended Passive Mode (||||)", std::nullopt},
            {"229 Entering Extended Passive Mode (|||64a6|)", std::nullopt},
            {"229 Entering Extended Passive Mode (|||6446)", std::nullopt},
            {"229 Entering Extended Passive Mode (|!|6446|)", std::nullopt},
            {"229 Entering Extended Passive Mode (111644461)", std::nullopt},  // digits cannot delimit
            {"229 Entering Extended Passive Mode |||6446|", std::nullopt},
            {"229", std::nullopt},
            {"227 Entering Passive Mode (127,0,0,1,117,48)", std::nullopt},
        },
        parse_epsv_port);
}

// Replies are outside input: whatever bytes arrive, a reader gives a value or an FtpError.
TEST(ReplyReaders, SurviveArbitraryReplies) {
    const std::string seeds[] = {"213 12345", "227 Entering Passive Mode (127,0,0,1,117,48)",
                                 "229 Entering Extended Passive Mode (|||6446|)"};
    // A fixed seed repeats the same replies on each run, so a failure can be reproduced.
    std::mt19937 random(20261214);
    for (int round = 0; round < 30000; ++round) {
        std::string reply = seeds[round % 3];
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < edits; ++i) {
            // The position may equal the length, which lets an insert append. Erase and overwrite
            // skip that position, as there is no character there to change.
            const size_t at = random() % (reply.size() + 1);
            const char byte = static_cast<char>(random() % 256);
            switch (random() % 3) {
                case 0: reply.insert(at, 1, byte); break;
                case 1: if (at < reply.size()) reply.erase(at, 1); break;
                default: if (at < reply.size()) reply[at] = byte; break;
            }
        }
        // The unary plus turns each lambda into a plain function pointer; without it the two would
        // have different types and could not share one list.
        for (auto parse : {+[](std::string_view r) { return static_cast<std::uint64_t>(parse_pasv_port(r)); },
                           +[](std::string_view r) { return static_cast<std::uint64_t>(parse_epsv_port(r)); }}) {
            try {
                const auto port = parse(reply);
                EXPECT_TRUE(port >= 1 && port <= 65535) << reply;
            } catch (const FtpError&) {
            }
        }
        // Any 64-bit number is a possible size, so there is no range to check here; only an
        // exception other than FtpError fails.
        try {
            parse_size_reply(reply);
        } catch (const FtpError&) {
        }
    }
}

}  // namespace
}  // namespace vmr
