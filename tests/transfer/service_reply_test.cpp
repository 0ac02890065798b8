// How a parsed service reply is shown in the console lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "transfer/service_reply.hpp"

namespace vmr {
namespace {

// Each case turns a JSON value into text with brace_notation and compares the whole string, so
// spacing, quoting and key order all count. The table here goes through Json::parse first; the
// infinity and NaN test builds its values directly, as JSON text cannot spell them. Keys stay in
// order of first appearance, and a repeated key keeps its place but takes the last value: a=1,
// b=2, a=3 shows a as 3, then b.
TEST(BraceNotation, ShowsParsedRepliesTheWayTheirReadersExpect) {
    const struct {
        std::string body;
        // Doubles take their shortest round-trip digits: 1234567890123456.7 is stored as ...456.75
        // and shows as ...456.8. Exponents start at 1e+16 and below 0.0001.
        std::string shown;
    } cases[] = {
        {R"({"md5": "0123456789abcdef0123456789abcdef"})", "{'md5': '0123456789abcdef0123456789abcdef'}"},
        {R"({"a": [1, {"b": null}], "c": {}, "d": []})", "{'a': [1, {'b': None}], 'c': {}, 'd': []}"},
        {R"({"z": 1, "a": 2, "m": 3})", "{'z': 1, 'a': 2, 'm': 3}"},
        {R"({"a": 1, "b": 2, "a": 3})", "{'a': 3, 'b': 2}"},
        {"[true, false, null]", "[True, False, None]"},
        {"[0, -5, 18446744073709551615, -9223372036854775808]", "[0, -5, 18446744073709551615, -9223372036854775808]"},
        {"[1.0, 0.1, 1e16, 1e-05, 0.0001, 123456789012345.0, 1.5e-7, -0.0]",
         "[1.0, 0.1, 1e+16, 1e-05, 0.0001, 123456789012345.0, 1.5e-07, -0.0]"},
        {"[2.5e+300, 1e22, 1234567890123456.7, 0.30000000000000004]",
         "[2.5e+300, 1e+22, 1234567890123456.8, 0.30000000000000004]"},
        // Quotes: single unless the text holds a single quote and no double one.
        {R"(["it's", "say \"hi\"", "it's \"x\"", "a\\b", "a/b"])",
         R"(["it's", 'say "hi"', 'it\'s "x"', 'a\\b', 'a/b'])"},
        {R"({"it's": 1})", R"({"it's": 1})"},
        // Unprintable characters as escapes, everything else as itself.
        {R"(["\n\t\r\u0001\u007f\u0000"])", R"(['\n\t\r\x01\x7f\x00'])"},
        {R"(["中文é", "\ud83d\ude00"])", "['中文é', '\U0001F600']"},
        {R"(["\u00a0\u00ad", "\u200b\u2028\u3000", "\ue000\ufffe", "\udb40\udc01"])",
         R"(['\xa0\xad', '\u200b\u2028\u3000', '\ue000\ufffe', '\U000e0001'])"},
        {R"("plain")", "'plain'"},
        {"42", "42"},
        {"null", "None"},
    };
    // A mismatch does not stop the loop, and the body printed with it identifies the row.
    for (const auto& c : cases) EXPECT_EQ(brace_notation(Json::parse(c.body)), c.shown) << c.body;
}

TEST(BraceNotation, NumbersNoTextCanHold) {
    const double inf = std::numeric_limits<double>::infinity();
    // Comparing text lets NaN be checked, though it never equals itself.
    EXPECT_EQ(brace_notation(Json::array({inf, -inf, std::nan("")})), "[inf, -inf, nan]");
}

}  // namespace
}  // namespace vmr
