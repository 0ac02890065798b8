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
        // A line break in a peer's text cannot start a line of its own.
        {"body\r\n\x1b[32m模板文件的 MD5 值一致", "body\\x0d\\x0a\\x1b[32m模板文件的 MD5 值一致"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(visible_controls(in), out) << in;
}

}  // namespace
}  // namespace vmr
