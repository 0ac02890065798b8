// Sizes for a person: the unit they reach, a tenth at most, and no "1024 KiB" where rounding
// carries into the next unit.
#include "base/binary_size_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vmr {
namespace {

TEST(BinarySizeText, ShowsTheLargestUnitToATenth) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KiB"},
        {1536, "1.5 KiB"},
        {1587, "1.5 KiB"},  // 1.549...
        {1024 * 1024 - 1, "1 MiB"},
        {21474836480, "20 GiB"},
        {1717986918, "1.6 GiB"},  // a little under 1.6
        {UINT64_MAX, "16 EiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(binary_size_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace vmr
