// The digest that trails a download as it is written.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_descriptor.hpp"
#include "support/child.hpp"
#include "support/process_usage.hpp"
#include "support/temp_dir.hpp"
#include "transfer/trailing_md5.hpp"

namespace vmr {
namespace {

// The digest taken while a file is appended to is md5sum's of the file as it ends up: with a part
// that was there before, with bytes written but never announced (a write that failed half-way, or
// bytes after the writer's last word), with nothing written at all, and with a lag bound smaller
// than a block, so that the writer must wait for the digest at every block. Whenever the writer
// goes on, the digest trails the announced end by no more than the bound (once past the part that
// was there before, which does not count).
TEST(TrailingMd5, DigestOfTheFileAsItEndsUp) {
    struct Case {
        const char* name;
        size_t already_there;
        std::vector<size_t> announced_writes;
        size_t unannounced_tail;
        std::uint64_t max_lag = TrailingMd5::kMaxLag;
    };
    const std::vector<Case> cases = {
        {"fresh", 0, {1048576, 1048576, 1000}, 0},
        {"resumed", 5000000, {1048576, 77}, 0},
        {"only what was there", 300000, {}, 0},
        {"empty and nothing written", 0, {}, 0},
        {"a write cut short", 12345, {1048576}, 4000},
        {"nothing announced", 0, {}, 2000000},
        {"the writer waits for the digest", 70000, std::vector<size_t>(60, 100000), 0, 65536},
    };
    std::mt19937 random(9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir / "image";
        const auto bytes = [&](size_t size) {
            std::string data(size, '\0');
            for (auto& ch : data) ch = static_cast<char>(random());
            return data;
        };
        test::write_file(path, bytes(c.already_there));
        FileDescriptor file(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(file);
        auto following = TrailingMd5::start(file.get(), c.already_there, c.max_lag);
        ASSERT_TRUE(following);
        std::uint64_t size = c.already_there;
        for (size_t write_size : c.announced_writes) {
            const std::string data = bytes(write_size);
            ASSERT_EQ(::write(file.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
            size += data.size();
            const std::uint64_t hashed = following->written(size);
            if (hashed >= c.already_there) {
                EXPECT_LE(size - hashed, c.max_lag) << "at " << size;
            }
        }
        const std::string tail = bytes(c.unannounced_tail);
        ASSERT_EQ(::write(file.get(), tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
        ASSERT_TRUE(file.close());
        EXPECT_EQ(following->finish(), test::run_checked({"md5sum", path}).substr(0, 32));
    }
}

// Destroyed while its thread waits for a writer that never says it is done, it ends the thread
// (which would otherwise hang the test) and lets go of the descriptor the thread read through.
TEST(TrailingMd5, LeftUnfinishedItStops) {
    test::TempDir dir;
    test::write_file(dir / "image", std::string(3000000, 'x'));
    FileDescriptor file(::open((dir / "image").c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(file);
    const int open_before = test::open_descriptors(::getpid());
    {
        auto following = TrailingMd5::start(file.get(), 3000000);
        ASSERT_TRUE(following);
        EXPECT_EQ(test::open_descriptors(::getpid()), open_before + 1);
        EXPECT_LE(following->written(3000000), 3000000u);
    }
    EXPECT_EQ(test::open_descriptors(::getpid()), open_before);
}

}  // namespace
}  // namespace vmr
