/*
 * Checks the MD5 code against digests from elsewhere: well-known values for two tiny inputs, and
 * the md5sum command run on the same file for the rest, so md5sum has to be installed. One part
 * digests files by path, the other feeds ranges of a sparse file into a digest. The generators
 * have fixed seeds, so each run sees the same bytes.
 */
#include "base/file_md5.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "base/file_descriptor.hpp"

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
    // 8192 and one byte either side, 16 times 8192, and a size that leaves 579 bytes after 122
    // such blocks.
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

// The holes of a file that is still being written are fed as zeros without reading them: in
// ranges that start and end inside holes, data and the file's end, the digest is the file's.
TEST(Md5FileFeeder, FeedsHolesAsTheZerosTheyReadAs) {
    constexpr std::uint64_t kMiB = 1 << 20;
    test::TempDir dir;
    const std::string path = dir / "sparse";
    std::string content(4 * kMiB, '\0');
    std::mt19937 random(9);
    // The lowest bit keeps each byte from being zero, so data mistaken for a hole changes the
    // digest.
    for (std::uint64_t i = kMiB; i < kMiB + 5000; ++i) content[i] = static_cast<char>(random() | 1);
    content[3 * kMiB] = 'x';
    {
        FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::pwrite(file.get(), content.data() + kMiB, 5000, kMiB), 5000);
        ASSERT_EQ(::pwrite(file.get(), content.data() + 3 * kMiB, 1, 3 * kMiB), 1);
        ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(content.size())), 0);
    }
    const std::string expected = test::run_checked({"md5sum", path}).substr(0, 32);
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The first pass goes to the end in one call. The second stops inside the leading hole, inside
    // the data, in the middle hole and just after the lone byte; the third one byte before the
    // data, right after it and at the file's end, which leaves the last call nothing to feed.
    for (const std::vector<std::uint64_t>& stops :
         {std::vector<std::uint64_t>{}, {4096, kMiB + 100, 2 * kMiB, 3 * kMiB + 1}, {kMiB - 1, kMiB + 5000, 4 * kMiB}}) {
        SCOPED_TRACE(::testing::PrintToString(stops));
        auto digest = Md5Digest::start();
        ASSERT_TRUE(digest);
        Md5FileFeeder feeder;
        std::uint64_t offset = 0;
        for (const std::uint64_t stop : stops) {
            ASSERT_EQ(feeder.feed(file.get(), *digest, offset, stop), stop);
            offset = stop;
        }
        // Without a stop the feeder runs to the file's end and returns it, 4194304.
        EXPECT_EQ(feeder.feed(file.get(), *digest, offset, std::nullopt), content.size());
        EXPECT_EQ(digest->hex_digest(), expected);
    }
}

}  // namespace
}  // namespace vmr
