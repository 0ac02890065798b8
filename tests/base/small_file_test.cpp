#include "base/small_file.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vmr {
namespace {

// What the callers' own tests cannot show: the bound holds while reading, not only against what
// the descriptor says the file holds, and a link is followed or refused as asked.
TEST(SmallFile, TheBoundHoldsWhileReadingAndLinksAreFollowedOnlyWhenAsked) {
    test::TempDir dir;
    test::write_file(dir / "target", "held\n");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    using Found = SmallFile::Found;
    struct Case {
        std::string path;
        std::size_t most_bytes;
        SymbolicLinks links;
        Found found;
        std::string contents;
    };
    // The kernel's files say they hold nothing and then read on.
    const std::string grows = "/proc/self/status";
    const std::vector<Case> cases = {
        {grows, 16, SymbolicLinks::follow, Found::too_large, ""},
        {dir / "link", 64, SymbolicLinks::follow, Found::contents, "held\n"},
        {dir / "link", 64, SymbolicLinks::refuse, Found::symbolic_link, ""},
        {dir / "dangling", 64, SymbolicLinks::follow, Found::nothing, ""},
        {dir / "dangling", 64, SymbolicLinks::refuse, Found::symbolic_link, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto read = read_small_file(c.path, c.most_bytes, c.links);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->found, c.found);
        EXPECT_EQ(read->contents, c.contents);
        if (c.found == Found::too_large) {
            EXPECT_GT(read->size, c.most_bytes);
        }
    }
    // Under a bound it fits, such a file is read in full, not cut at the size it claimed.
    const auto whole = read_small_file(grows, 1 << 20, SymbolicLinks::follow);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_NE(whole->contents.find("Name:"), std::string::npos) << whole->contents;
}

}  // namespace
}  // namespace vmr
