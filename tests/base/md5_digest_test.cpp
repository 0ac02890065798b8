// What counts as the text of an MD5 digest.
#include <string>

#include <gtest/gtest.h>

#include "base/md5_digest.hpp"

namespace vmr {
namespace {

// Step 7 compares texts, case included: only what a digest of ours can equal passes.
TEST(Md5Hex, ThirtyTwoLowercaseHexDigitsOnly) {
    const std::string good = "0123456789abcdef0123456789abcdef";
    const struct {
        std::string text;
        bool hex;
    } cases[] = {
        {good, true},
        {"d41d8cd98f00b204e9800998ecf8427e", true},
        {"", false},
        {good.substr(1), false},
        {good + "0", false},
        {"0123456789ABCDEF0123456789abcdef", false},
        {"0123456789abcdeg0123456789abcdef", false},
        {" " + good.substr(1), false},
        {good.substr(1) + "\n", false},
        {std::string(31, 'a') + std::string(1, '\0'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_md5_hex(c.text), c.hex) << c.text;
}

}  // namespace
}  // namespace vmr
