#include "base/write_behind.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_descriptor.hpp"
#include "base/write_all.hpp"

#include "support/temp_dir.hpp"

namespace vmr {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// How many bytes of [from, to) of the file are in the page cache.
std::uint64_t cached_bytes(int fd, std::uint64_t size, std::uint64_t from, std::uint64_t to) {
    const long page = ::sysconf(_SC_PAGESIZE);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    std::vector<unsigned char> pages((size + page - 1) / page);
    const int status = ::mincore(map, size, pages.data());
    ::munmap(map, size);
    if (status != 0) throw std::runtime_error("mincore failed");
    std::uint64_t cached = 0;
    for (std::uint64_t p = from / page; p < (to + page - 1) / page; ++p) cached += (pages[p] & 1) ? page : 0;
    return cached;
}

// Appended to a block at a time, the file keeps in the cache only the pages it still needs: those
// not yet done with, and the last two windows, which may not be on the disk yet.
TEST(WriteBehind, CacheHoldsOnlyWhatIsNotDoneWithAndTheLastTwoWindows) {
    // Not under /tmp, which is a tmpfs on many hosts: images lie on disks.
    test::TempDir dir("/var/tmp");
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
    if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "on tmpfs the cache is the file itself";

    constexpr std::uint64_t window = 4 * kMiB, size = 64 * kMiB, already_there = 3 * kMiB;
    struct Case {
        const char* name;
        std::uint64_t done_with;  // how far the reader has got, at every block
    };
    for (const Case& c : std::vector<Case>{{"all done with", size}, {"read up to 20 MiB", 20 * kMiB}, {"nothing read", 0}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        const std::string block(kMiB, 'x');
        for (std::uint64_t at = 0; at < already_there; at += kMiB) ASSERT_TRUE(write_all(file.get(), block, "write"));
        ASSERT_EQ(::fsync(file.get()), 0);

        WriteBehind behind(file.get(), already_there, "cannot write " + path, window);
        for (std::uint64_t at = already_there; at < size; at += kMiB) {
            ASSERT_TRUE(write_all(file.get(), block, "write"));
            ASSERT_TRUE(behind.written(at + kMiB, std::min(c.done_with, at + kMiB)));
        }
        // Dropped: all that is done with and more than two windows back. Kept: all not done with.
        EXPECT_EQ(cached_bytes(file.get(), size, 0, std::min(c.done_with, size - 2 * window)), 0u);
        EXPECT_EQ(cached_bytes(file.get(), size, c.done_with, size), size - c.done_with);
    }
}

TEST(WriteBehind, FailureNamesTheFile) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FileDescriptor read_end(ends[0]), write_end(ends[1]);
    WriteBehind behind(write_end.get(), 0, "cannot write the image", kMiB);
    EXPECT_TRUE(behind.written(kMiB - 1, 0));  // less than a window: nothing to do yet
    const auto result = behind.written(kMiB, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "cannot write the image: Illegal seek");
}

}  // namespace
}  // namespace vmr
