#include "transfer/partial_mark.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/result_text.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

TEST(PartialMark, NamesOneRemoteFile) {
    test::TempDir dir;
    const PartialMark mark(dir / "disk.qcow2");
    EXPECT_EQ(mark.path(), dir / "disk.qcow2.partial");
    EXPECT_FALSE(mark.marks("ln-a.qcow2"));

    ASSERT_TRUE(mark.write("ln-a.qcow2"));
    EXPECT_TRUE(mark.marks("ln-a.qcow2"));
    EXPECT_FALSE(mark.marks("ln-b.qcow2"));
    // The whole name has to match: `ln-a.qcow` is a prefix of the marked `ln-a.qcow2` and still
    // gets no.
    EXPECT_FALSE(mark.marks("ln-a.qcow"));
    EXPECT_FALSE(mark.marks(""));
    // Nothing but the mark is left behind: the temporary file it was written under is gone.
    const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    // The image itself is never created in this test, so the one entry is `disk.qcow2.partial`.
    EXPECT_EQ(entries, 1);

    ASSERT_TRUE(mark.write("ln-b.qcow2"));  // a new download replaces the old mark
    EXPECT_TRUE(mark.marks("ln-b.qcow2"));
    EXPECT_FALSE(mark.marks("ln-a.qcow2"));
}

TEST(PartialMark, AForeignFileUnderTheMarksNameIsNoMark) {
    test::TempDir dir;
    const PartialMark mark(dir / "disk.qcow2");
    // The right name without the header line is not enough to claim the file.
    test::write_file(mark.path(), "ln-a.qcow2\n");
    EXPECT_FALSE(mark.marks("ln-a.qcow2"));
    // The plain file has to go first, because a directory cannot be created under a name that is
    // taken.
    std::filesystem::remove(mark.path());
    std::filesystem::create_directory(mark.path());
    EXPECT_FALSE(mark.marks("ln-a.qcow2"));
}

TEST(PartialMark, FinishDropsTheMarkAndKeepsTheImage) {
    test::TempDir dir;
    const PartialMark mark(dir / "disk.qcow2");
    test::write_file(dir / "disk.qcow2", "image");
    ASSERT_TRUE(mark.write("ln-a.qcow2"));
    EXPECT_EQ(test::failure_of(mark.finish()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(mark.path()));
    EXPECT_EQ(test::read_file(dir / "disk.qcow2"), "image");
    EXPECT_EQ(test::failure_of(mark.finish()), std::nullopt);  // an image that never had a mark is fine too

    // Here neither image nor mark exists. Finishing needs the image, and the failure has to name
    // its path.
    const PartialMark missing(dir / "nothing.qcow2");
    const auto failure = test::failure_of(missing.finish());
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find(dir / "nothing.qcow2"), std::string::npos) << *failure;
}

TEST(PartialMark, ARelativeTargetIsMarkedBesideIt) {
    test::TempDir dir;
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the final checks.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const PartialMark mark("disk0.img");
    ASSERT_TRUE(mark.write("ln-a.qcow2"));
    test::write_file("disk0.img", "x");
    // The relative target is resolved against the working directory, so `finish` has to run before
    // the old one is restored.
    const auto failure = test::failure_of(mark.finish());
    std::filesystem::current_path(previous);
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "disk0.img.partial"));
}

}  // namespace
}  // namespace vmr
