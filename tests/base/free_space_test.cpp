/*
 * Checks two calculations with tables of cases: reading a margin from text, and deciding whether a
 * download leaves that margin free. The sizes of the file system and the download are passed in as
 * numbers. Several shortage cases sit on the boundary or one byte below it, so that a comparison
 * off by one shows.
 */
#include "base/free_space.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vmr {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kGiB = kKiB * kKiB * kKiB;

TEST(FreeSpace, AMarginIsReadAsBytesWithASuffixOrAsAPercentage) {
    struct Case {
        std::string text;
        std::optional<RoomMargin> margin;  // nothing: refused
    };
    // A margin sets either bytes or percent and leaves the other 0. Suffixes are upper case and
    // count in powers of 1024, so 512K is 524288. The last case is 2^24 times 2^40, one more than
    // 64 bits can hold, which unchecked would wrap to 0 and reserve nothing.
    const std::vector<Case> cases = {
        {"0", RoomMargin{0, 0}},
        {"4096", RoomMargin{4096, 0}},
        {"512K", RoomMargin{512 * kKiB, 0}},
        {"300M", RoomMargin{300 * kKiB * kKiB, 0}},
        {"1G", RoomMargin{kGiB, 0}},
        {"2T", RoomMargin{2 * kGiB * kKiB, 0}},
        {"5%", RoomMargin{0, 5}},
        {"100%", RoomMargin{0, 100}},
        {"101%", std::nullopt},
        {"2.5%", std::nullopt},
        {"1g", std::nullopt},
        {"1GB", std::nullopt},
        {" 1G", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"G", std::nullopt},
        {"16777216T", std::nullopt},  // 2^64 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_room_margin(c.text);
        ASSERT_EQ(parsed.has_value(), c.margin.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->bytes, c.margin->bytes);
        EXPECT_EQ(parsed->percent, c.margin->percent);
    }
}

// The default keeps the larger of 1 GiB and 2 % of the file system; the line says what it kept.
TEST(FreeSpace, TheDownloadMustLeaveTheMarginFree) {
    struct Case {
        const char* name;
        RoomMargin margin;
        std::uint64_t available, size, needed;
        // 0 differs from nothing: the download does not fit although no margin was asked for.
        std::optional<std::uint64_t> kept;  // the margin of the shortage; nothing: there is room
    };
    const std::uint64_t tb = 1000 * kGiB;
    // At 20 GiB, 2 % is about 0.4 GiB, so 1 GiB is kept and 11 GiB must be available; at 1000 GiB
    // it is 20 GiB, so 30. The last case takes 100 % of 2^64 - 1 bytes, where multiplying by 100
    // before dividing would overflow 64 bits.
    const std::vector<Case> cases = {
        {"small file system: 1 GiB beyond the template", RoomMargin{}, 11 * kGiB, 20 * kGiB, 10 * kGiB, std::nullopt},
        {"a byte short of 1 GiB beyond", RoomMargin{}, 11 * kGiB - 1, 20 * kGiB, 10 * kGiB, kGiB},
        {"large file system: a byte short of 2 % of it beyond", RoomMargin{}, 10 * kGiB + tb / 50 - 1, tb, 10 * kGiB, tb / 50},
        {"large file system with 2 % beyond", RoomMargin{}, 10 * kGiB + tb / 50, tb, 10 * kGiB, std::nullopt},
        {"no margin: to the last byte", RoomMargin{0, 0}, 10 * kGiB, tb, 10 * kGiB, std::nullopt},
        {"too little for the template itself", RoomMargin{0, 0}, 10 * kGiB - 1, tb, 10 * kGiB, 0},
        {"a share alone", RoomMargin{0, 10}, 10 * kGiB + 99 * kGiB, tb, 10 * kGiB, tb / 10},
        {"the whole of an exabyte file system", RoomMargin{0, 100}, 0, ~std::uint64_t{0}, 0, ~std::uint64_t{0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shortage = room_shortage_of("/images", c.available, c.size, c.needed, c.margin);
        ASSERT_EQ(shortage.has_value(), c.kept.has_value());
        if (!shortage) continue;
        EXPECT_EQ(shortage->margin, *c.kept);
        EXPECT_EQ(shortage->available, c.available);
        EXPECT_EQ(shortage->needed, c.needed);
    }
}

}  // namespace
}  // namespace vmr
