#include "base/sparse_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/file_descriptor.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // [begin, end) in the file

// Bytes as segments: ('x', 100) is a hundred bytes that are not zero.
std::string bytes(std::initializer_list<std::pair<char, size_t>> segments) {
    std::string text;
    for (const auto& [c, n] : segments) text.append(n, c == '0' ? '\0' : c);
    return text;
}

Runs runs_of(std::uint64_t offset, const std::string& data) {
    Runs runs;
    EXPECT_TRUE(for_each_data_run(offset, data, [&](std::uint64_t at, std::string_view run) -> Result<> {
        runs.emplace_back(at, at + run.size());
        return {};
    }));
    return runs;
}

// Which bytes are written when blocks of zeros at 4 KiB offsets are left out. The pieces of a
// block that one write covers in part are judged alone: the rest of the block reads as zeros.
TEST(SparseWriter, WritesOnlyThePiecesOfBlocksThatHoldData) {
    const struct {
        const char* name;
        std::uint64_t offset;
        std::string data;
        Runs runs;
    } cases[] = {
        {"aligned zeros", 0, bytes({{'0', 8192}}), {}},
        {"one byte makes its block data", 0, bytes({{'0', 4095}, {'x', 1}, {'0', 4096}}), {{0, 4096}}},
        {"neighbouring data blocks are one write", 100, bytes({{'x', 12288}}), {{100, 12388}}},
        {"zeros between data split the write", 0, bytes({{'x', 4096}, {'0', 4096}, {'x', 4096}}),
         {{0, 4096}, {8192, 12288}}},
        // A block split across two receives: the second part decides alone.
        {"second part of a split block, zeros", 3000, bytes({{'0', 1096}, {'x', 4096}}), {{4096, 8192}}},
        {"second part of a split block, data", 3000, bytes({{'x', 1096}, {'0', 4096}}), {{3000, 4096}}},
        {"first part of a split block, zeros", 0, bytes({{'0', 3000}}), {}},
        {"a tail shorter than a block, zeros", 8192, bytes({{'x', 4096}, {'0', 100}}), {{8192, 12288}}},
        {"a tail shorter than a block, data", 8192, bytes({{'0', 4096}, {'x', 100}}), {{12288, 12388}}},
        {"a resumed file's unaligned start", 5000, bytes({{'0', 3192}, {'x', 10}, {'0', 4086}}), {{8192, 12288}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runs_of(c.offset, c.data), c.runs);
    }
}

struct Written {
    std::string content;
    std::uint64_t allocated;  // bytes of blocks the file holds
};

// A file written by the receives given, from `start` bytes that are there already.
Written write_file(bool holes, const std::string& start, const std::vector<std::string>& receives) {
    test::TempDir dir;
    const std::string path = dir / "image";
    test::write_file(path, start);
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    SparseWriter writer(file.get(), start.size(), holes, "cannot write image");
    std::uint64_t size = start.size();
    for (const auto& data : receives) {
        EXPECT_TRUE(writer.write(data));
        size += data.size();
        struct stat info {};
        ::fstat(file.get(), &info);
        EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), size) << "the size is what was received, every time";
    }
    struct stat info {};
    ::fstat(file.get(), &info);
    return {test::read_file(path), static_cast<std::uint64_t>(info.st_blocks) * 512};
}

// Whatever the file system allocates, the bytes and the size are those received; zeros at the end
// are there too. With holes, a MiB of zeros costs no blocks (the temporary directory's file
// system, as the image storage's, must keep holes).
TEST(SparseWriter, TheFileHoldsEveryByteReceivedAndZerosCostNoBlocks) {
    const std::string start = bytes({{'s', 5000}});
    const std::vector<std::string> receives = {bytes({{'0', 700000}}), bytes({{'0', 348576}, {'x', 10}}),
                                               bytes({{'0', 1 << 20}})};
    std::string expected = start;
    for (const auto& r : receives) expected += r;

    const Written sparse = write_file(true, start, receives);
    EXPECT_EQ(sparse.content, expected);
    EXPECT_LE(sparse.allocated, 64u * 1024);
    const Written dense = write_file(false, start, receives);
    EXPECT_EQ(dense.content, expected);
    EXPECT_GE(dense.allocated, expected.size());
}

}  // namespace
}  // namespace vmr
