#include "base/file_md5.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

TEST(CalculateMd5, DigestsWholeFiles) {
    test::TempDir dir;
    test::write_file(dir / "empty", "");
    test::write_file(dir / "abc", "abc");
    EXPECT_EQ(calculate_md5(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(calculate_md5(dir / "abc"), "900150983cd24fb0d6963f7d28e17f72");

    // Sizes around the read sizes, checked against md5sum.
    std::mt19937 random(7);
    for (size_t size : {size_t{8191}, size_t{8192}, size_t{8193}, size_t{131072}, size_t{1000003}}) {
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(random());
        const std::string path = dir / ("random" + std::to_string(size));
        test::write_file(path, data);
        const std::string expected = test::run_checked({"md5sum", path}).substr(0, 32);
        EXPECT_EQ(calculate_md5(path), expected) << size;
    }
}

TEST(CalculateMd5, NothingForWhatCannotBeRead) {
    test::TempDir dir;
    const struct {
        std::string path, why;
    } cases[] = {
        {dir / "missing", "cannot open " + (dir / "missing") + ": No such file or directory"},
        // a directory opens but cannot be read
        {dir.path().string(), "cannot read " + dir.path().string() + ": read failed: Is a directory"},
    };
    for (const auto& c : cases) {
        const auto digest = calculate_md5(c.path);
        ASSERT_FALSE(digest) << c.path;
        EXPECT_EQ(digest.error().message, c.why);
    }
}

}  // namespace
}  // namespace vmr
