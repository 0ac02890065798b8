// Text from elsewhere on a terminal: controls shown as escapes, everything else as it is.
#include "base/visible_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmr {
namespace {

TEST(VisibleControls, EscapesControlsBidiFormatsAndInvalidBytesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text 模板 café", "plain text 模板 café"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\tcr\rlf\n", "tab\\x09cr\\x0dlf\\x0a"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b" "31m \xc2\x85", "\\x9b31m \\x85"},  // C1 controls as UTF-8
        {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},         // the first printable Latin-1 characters
        {"\x9b" "2J \xff", "\\x9b2J \\xff"},              // bytes that are no UTF-8
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},                  // a real U+FFFD stays
        // Bidirectional format characters would make a line read in another order.
        {"ab\u202ecd\u2066e\u2069\u200f\u061c", "ab\\u202ecd\\u2066e\\u2069\\u200f\\u061c"},
        {"\u2065\u2010\u200d", "\u2065\u2010\u200d"},  // their neighbours are no such thing
        // Each end of every range, and what lies just outside it.
        {"\u061b\u061c\u061d", "\u061b\\u061c\u061d"},
        {"\u200d\u200e\u200f\u2010", "\u200d\\u200e\\u200f\u2010"},
        {"\u2029\u202a\u202e\u202f", "\u2029\\u202a\\u202e\u202f"},
        {"\u2065\u2066\u2069\u206a", "\u2065\\u2066\\u2069\u206a"},
        {"\x1f \x7e\x7f\xc2\x80\xc2\x9f\xc2\xa0", "\\x1f ~\\x7f\\x80\\x9f\xc2\xa0"},
        // Not UTF-8: each offending byte on its own, and what follows read afresh.
        {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80", "\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
        {"cut \xe4\xbd", "cut \\xe4\\xbd"},
        {"\xe4\xbd\xe5\xad\x97", "\\xe4\\xbd\xe5\xad\x97"},
        {"\xf0\x9f\x98\x80 astral", "\xf0\x9f\x98\x80 astral"},
        {"already \\x1b escaped", "already \\x1b escaped"},
        // A line break in a peer's text cannot start a line of its own.
        {"body\r\n\x1b[32m模板文件的 MD5 值一致", "body\\x0d\\x0a\\x1b[32m模板文件的 MD5 值一致"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(visible_controls(in), out) << in;
}

}  // namespace
}  // namespace vmr
