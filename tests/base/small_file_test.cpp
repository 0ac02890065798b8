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

// A file's head: never more than asked for, the whole size told beside it; a link at the path is
// refused when asked, and what is no regular file is never read.
TEST(SmallFile, HeadIsBoundedAndTellsTheWholeSize) {
    test::TempDir dir;
    test::write_file(dir / "image", "0123456789");
    std::filesystem::create_symlink(dir / "image", dir / "link");
    struct Case {
        std::string path;
        std::size_t most_bytes;
        SymbolicLinks links;
        std::string bytes;    // when it is read
        std::string failure;  // otherwise
    };
    const std::vector<Case> cases = {
        {dir / "image", 4, SymbolicLinks::refuse, "0123", ""},
        {dir / "image", 64, SymbolicLinks::refuse, "0123456789", ""},
        {dir / "link", 4, SymbolicLinks::follow, "0123", ""},
        {dir / "link", 4, SymbolicLinks::refuse, "", "is a symbolic link"},
        {dir.path().string(), 4, SymbolicLinks::refuse, "", "is not a regular file"},
        {dir / "gone", 4, SymbolicLinks::refuse, "", "cannot be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.most_bytes));
        const auto head = read_file_head(c.path, c.most_bytes, c.links);
        if (!c.failure.empty()) {
            ASSERT_FALSE(head);
            EXPECT_EQ(head.error().message, c.failure);
            continue;
        }
        ASSERT_TRUE(head) << head.error().message;
        EXPECT_EQ(head->bytes, c.bytes);
        EXPECT_EQ(head->size, 10u);
    }
}

}  // namespace
}  // namespace vmr
