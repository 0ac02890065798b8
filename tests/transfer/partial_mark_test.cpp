/*
 * Exercises the small file kept beside a disk image while its download is unfinished: writing it,
 * reading it back, rejecting it, finishing and removing it. The tests work on files in temporary
 * directories, so the text of a mark on disk is checked along with the answers of the methods.
 * That text is a header line, a line with the remote name, then an optional md5 line and an
 * optional rejected line. Some tests go through write and ask the other methods about the result,
 * while others put raw contents or foreign objects under the mark's name. The last one also goes
 * through ExistingDownload::examine, which shares the clearing of leftover temporaries with
 * remove.
 */
#include "transfer/partial_mark.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/line_output.hpp"
#include "support/result_text.hpp"
#include "support/temp_dir.hpp"
#include "transfer/existing_download.hpp"

namespace vmr {
namespace {

TEST(PartialMark, NamesOneRemoteFile) {
    test::TempDir dir;
    const PartialMark mark(dir / "disk.qcow2");
    EXPECT_EQ(mark.path(), dir / "disk.qcow2.partial");
    // With no file there yet, the answer is a plain false and not an error.
    EXPECT_FALSE(mark.marks("ln-a.qcow2"));

    ASSERT_TRUE(mark.write("ln-a.qcow2"));
    EXPECT_TRUE(mark.marks("ln-a.qcow2"));
    EXPECT_FALSE(mark.marks("ln-b.qcow2"));
    // The whole name has to match: ln-a.qcow is a prefix of the recorded ln-a.qcow2 and is still
    // refused, as is the empty name.
    EXPECT_FALSE(mark.marks("ln-a.qcow"));
    EXPECT_FALSE(mark.marks(""));
    // Nothing but the mark is left behind: the temporary file it was written under is gone.
    const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    // The image disk.qcow2 is never created in this test, so the mark accounts for the single
    // entry.
    EXPECT_EQ(entries, 1);

    ASSERT_TRUE(mark.write("ln-b.qcow2"));  // a new download replaces the old mark
    EXPECT_TRUE(mark.marks("ln-b.qcow2"));
    EXPECT_FALSE(mark.marks("ln-a.qcow2"));
}

TEST(PartialMark, RecordsTheExpectedMd5AndARejection) {
    test::TempDir dir;
    const PartialMark mark(dir / "disk.qcow2");
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    // Rejecting where there is no mark succeeds and must not create one, which the next check
    // confirms.
    EXPECT_TRUE(mark.reject()) << "no mark, nothing to reject";
    EXPECT_FALSE(std::filesystem::exists(mark.path()));

    ASSERT_TRUE(mark.write("ln-a.qcow2", md5));
    auto read = mark.read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->remote_name, "ln-a.qcow2");
    EXPECT_EQ(read->md5, md5);
    EXPECT_FALSE(read->rejected);

    // A rejection adds its flag to the existing mark; the remote name and the digest must survive
    // the change.
    ASSERT_TRUE(mark.reject());
    read = mark.read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->md5, md5);
    EXPECT_TRUE(read->rejected);
    EXPECT_TRUE(mark.marks("ln-a.qcow2")) << "a rejected download is still ours";

    // Both writes must be refused. The second name would put the lines "ln-a" and "rejected" into
    // the file, which reads back as a rejected mark for ln-a.
    EXPECT_FALSE(mark.write("ln-a.qcow2", "not a digest"));
    EXPECT_FALSE(mark.write("ln-a\nrejected", md5)) << "a name must not forge a line of the mark";
    ASSERT_TRUE(mark.remove());
    EXPECT_FALSE(std::filesystem::exists(mark.path()));
    EXPECT_TRUE(mark.remove()) << "no mark to remove is fine";
}

// What an earlier version wrote is still read; anything else under the mark's name is not a mark.
TEST(PartialMark, ReadsEachFormItMayFind) {
    // The header is spelled out here, so changing it in the implementation fails these rows; marks
    // already on disk would no longer be recognised either.
    const std::string header = "vm-reimage partial download of:\n";
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string contents;
        std::optional<MarkedDownload> read;
    };
    // The md5 line and the rejected line may each be missing, but their order is fixed and nothing
    // may follow them. The name needs its line break: "ln-a" without one may be a longer name cut
    // short, so it gives no mark.
    const std::vector<Case> cases = {
        {header + "ln-a\n", MarkedDownload{"ln-a", std::nullopt, false}},
        {header + "ln-a\nmd5 " + md5 + "\n", MarkedDownload{"ln-a", md5, false}},
        {header + "ln-a\nmd5 " + md5 + "\nrejected\n", MarkedDownload{"ln-a", md5, true}},
        {header + "ln-a\nrejected\n", MarkedDownload{"ln-a", std::nullopt, true}},
        {header, std::nullopt},
        {header + "ln-a", std::nullopt},
        {header + "ln-a\nmd5 XYZ\n", std::nullopt},
        {header + "ln-a\nmd5 " + md5 + "\nrejected\nmore\n", std::nullopt},
        {header + "ln-a\nsomething else\n", std::nullopt},
        {"ln-a\n", std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const PartialMark mark(dir / "disk");
        test::write_file(mark.path(), c.contents);
        const auto read = mark.read();
        // This check must be fatal, because the lines below dereference both optionals; after it
        // and the skip, both are known to hold a value.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.contents;
        if (!read) continue;
        EXPECT_EQ(read->remote_name, c.read->remote_name) << c.contents;
        EXPECT_EQ(read->md5, c.read->md5) << c.contents;
        EXPECT_EQ(read->rejected, c.read->rejected) << c.contents;
    }
}

TEST(PartialMark, AForeignFileUnderTheMarksNameIsNoMark) {
    test::TempDir dir;
    const PartialMark mark(dir / "disk.qcow2");
    // The right name alone is not enough: without the header line the file belongs to someone
    // else.
    test::write_file(mark.path(), "ln-a.qcow2\n");
    EXPECT_FALSE(mark.marks("ln-a.qcow2"));
    // The file has to go first, since a directory cannot be created over it.
    std::filesystem::remove(mark.path());
    std::filesystem::create_directory(mark.path());
    EXPECT_FALSE(mark.marks("ln-a.qcow2"));
}

// No mark, a mark, and a file there that is none are three answers: only the first two let a run
// decide what the download will do with the file beside it.
TEST(PartialMark, InspectionTellsNoMarkFromOneThatCannotBeRead) {
    const std::string header = "vm-reimage partial download of:\n";
    // A row's make puts something at the mark's path, and failure is a fragment of the message
    // expected from inspect.
    struct Case {
        const char* name;
        std::function<void(const PartialMark&)> make;
        std::optional<std::string> failure;  // nothing: a mark or none, as `read` says
    };
    // The oversized row is well formed apart from its length. The binary row gives its length, 7,
    // because a zero byte inside would otherwise end the string early. The link must fail at the
    // open and not lead to its target. A blocking open of the pipe for reading would wait for a
    // writer and hang the test.
    const std::vector<Case> cases = {
        {"none", [](const PartialMark&) {}, std::nullopt},
        {"a mark", [&](const PartialMark& m) { test::write_file(m.path(), header + "ln-a\n"); }, std::nullopt},
        {"larger than any mark", [&](const PartialMark& m) { test::write_file(m.path(), header + std::string(70000, 'a') + "\n"); },
         "more than a mark ever does"},
        {"binary", [](const PartialMark& m) { test::write_file(m.path(), std::string("\x7f" "ELF\0\x01\xff", 7)); },
         "is not a partial-download mark"},
        {"cut short", [&](const PartialMark& m) { test::write_file(m.path(), header + "ln-a"); },
         "is not a partial-download mark"},
        {"a directory", [](const PartialMark& m) { std::filesystem::create_directory(m.path()); }, "not a regular file"},
        {"a link", [](const PartialMark& m) { std::filesystem::create_symlink("/dev/null", m.path()); }, "cannot open"},
        {"a pipe", [](const PartialMark& m) { ASSERT_EQ(::mkfifo(m.path().c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const PartialMark mark(dir / "disk");
        c.make(mark);
        const auto inspected = mark.inspect();
        if (c.failure) {
            ASSERT_FALSE(inspected);
            EXPECT_THAT(inspected.error().message, ::testing::HasSubstr(*c.failure));
            // For the same file read gives just nothing, so a caller that must tell "unreadable"
            // from "absent" needs inspect.
            EXPECT_FALSE(mark.read());
        } else {
            ASSERT_TRUE(inspected) << inspected.error().message;
            // There are two levels here: the outer result says the inspection worked, the inner
            // optional whether a mark was found.
            EXPECT_EQ(inspected->has_value(), mark.read().has_value());
        }
    }
}

TEST(PartialMark, FinishDropsTheMarkAndKeepsTheImage) {
    test::TempDir dir;
    const PartialMark mark(dir / "disk.qcow2");
    test::write_file(dir / "disk.qcow2", "image");
    ASSERT_TRUE(mark.write("ln-a.qcow2"));
    EXPECT_EQ(test::failure_of(mark.finish()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(mark.path()));
    EXPECT_EQ(test::read_file(dir / "disk.qcow2"), "image");
    // The first finish has already dropped the mark, so this call covers an image without one.
    EXPECT_EQ(test::failure_of(mark.finish()), std::nullopt);  // an image that never had a mark is fine too

    // Finishing needs the image itself: with no file there it fails, and the message has to name
    // the path.
    const PartialMark missing(dir / "nothing.qcow2");
    const auto failure = test::failure_of(missing.finish());
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find(dir / "nothing.qcow2"), std::string::npos) << *failure;
}

TEST(PartialMark, ARelativeTargetIsMarkedBesideIt) {
    test::TempDir dir;
    // The working directory belongs to the whole process, so it is put back before the outcome is
    // checked.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // This target has no directory part, so its parent path is empty; writing and finishing must
    // then work in the current directory.
    const PartialMark mark("disk0.img");
    ASSERT_TRUE(mark.write("ln-a.qcow2"));
    test::write_file("disk0.img", "x");
    const auto failure = test::failure_of(mark.finish());
    std::filesystem::current_path(previous);
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "disk0.img.partial"));
}

// A run killed while it wrote the mark leaves the mark's temporary beside it: the next download
// removes it as it looks at what is there, and so does dropping the mark. Only regular files named
// exactly as the mark's temporaries go.
TEST(PartialMark, WhatARunKilledWhileWritingTheMarkLeftGoesWithTheNextDownload) {
    // examine needs somewhere to print; this output discards what it gets.
    struct Lines final : LineOutput {
        void plain(std::string_view) override {}
        void error(std::string_view) override {}
    } lines;
    test::TempDir dir;
    const std::string disk = dir / "disk.qcow2";
    const std::string leftover = disk + ".partial.vmr-new-Ab3xYz";
    // These near misses must stay: a different suffix, a temporary name with five characters at
    // the end instead of six, and one derived from the image's name and not from the mark's.
    const std::vector<std::string> kept = {disk + ".partial.backup", disk + ".partial.vmr-new-Ab3xY",
                                           disk + ".vmr-new-Ab3xYz"};
    ASSERT_TRUE(PartialMark(disk).write("ln-a.qcow2"));
    test::write_file(disk, "abc");
    for (const auto& file : kept) test::write_file(file, "someone else's");
    // The name fits the pattern exactly, but it is a directory, so it must stay as well.
    std::filesystem::create_directory(disk + ".partial.vmr-new-Zz9Zz9");

    // The content breaks off inside the name line, as an interrupted write would leave it.
    test::write_file(leftover, "vm-reimage partial download of:\nln-b");
    const auto existing = ExistingDownload::examine(disk, "ln-a.qcow2", "", lines);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    // The three bytes are the "abc" written above: clearing the leftover must not cost the partial
    // download or its mark.
    EXPECT_EQ(existing.size(), 3u);
    EXPECT_TRUE(PartialMark(disk).marks("ln-a.qcow2"));

    // examine has removed the leftover, so it is put back to show that remove clears it by itself.
    test::write_file(leftover, "vm-reimage partial download of:\nln-b");
    ASSERT_TRUE(PartialMark(disk).remove());
    EXPECT_FALSE(std::filesystem::exists(leftover));
    for (const auto& file : kept) EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(std::filesystem::is_directory(disk + ".partial.vmr-new-Zz9Zz9"));
}

}  // namespace
}  // namespace vmr
