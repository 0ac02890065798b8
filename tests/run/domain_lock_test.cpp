// One run per domain: the lock file of each name inside a directory of root's own, held by one
// holder at a time and let go with it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "run/domain_lock.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;

TEST(DomainLock, OneHolderPerDomainAndReleasedWithItsHolder) {
    test::TempDir dir;
    const std::string locks = dir / "locks";
    {
        auto first = lock_domain(locks, "vps_1");
        ASSERT_TRUE(first) << first.error().message;
        // Both attempts come from this one process, so the refusal has to work between two holders
        // inside it, and the pid reported is the test's own. `first` must stay in scope until the
        // block ends.
        const auto second = lock_domain(locks, "vps_1");
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held);
        EXPECT_EQ(second.error().holder, "pid " + std::to_string(::getpid()));
        EXPECT_TRUE(lock_domain(locks, "vps_2")) << "other domains are not held up";
    }
    EXPECT_TRUE(lock_domain(locks, "vps_1")) << "the lock goes with its holder";
    struct stat info {};
    ASSERT_EQ(::stat(locks.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(DomainLock, EveryNameGetsAFileOfItsOwnInsideTheDirectory) {
    // A slash becomes %2F while dots stay, so "../../etc/passwd" is a single file name that cannot
    // climb out of /l. Escaping goes byte by byte: 虚 is E8 99 9A in UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vps_1", "/l/vps_1.lock"},
        {"../../etc/passwd", "/l/..%2F..%2Fetc%2Fpasswd.lock"},
        {"a b\n", "/l/a%20b%0A.lock"},
        {"虚", "/l/%E8%99%9A.lock"},
        {"", "/l/.lock"},
    };
    for (const auto& [name, path] : cases) EXPECT_EQ(domain_lock_path("/l", name), path) << name;
    // The names differ only in byte 300, so plain truncation would give both domains one lock.
    // Unshortened, each file name would take 305 bytes with ".lock", over the usual limit of 255.
    const std::string long_a(300, 'a'), long_b = std::string(299, 'a') + "b";
    const std::string path_a = domain_lock_path("/l", long_a), path_b = domain_lock_path("/l", long_b);
    EXPECT_NE(path_a, path_b);
    EXPECT_LE(fs::path(path_a).filename().string().size(), 255u);
}

TEST(DomainLock, RefusesALockDirectoryOthersCanWriteAndAPlantedLink) {
    test::TempDir dir;
    const std::string shared = dir / "shared";
    fs::create_directory(shared);
    // Set separately because the umask would trim the mode given at creation.
    fs::permissions(shared, fs::perms(0777));
    const auto refused = lock_domain(shared, "vps_1");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().held);
    EXPECT_FALSE(fs::exists(shared + "/vps_1.lock"));

    const std::string own = dir / "own";
    // Creates the directory with an accepted mode, so the refusal below can only come from the
    // link.
    ASSERT_TRUE(lock_domain(own, "vps_0"));
    fs::create_symlink(dir / "victim", own + "/vps_1.lock");
    EXPECT_FALSE(lock_domain(own, "vps_1"));
    EXPECT_FALSE(fs::exists(dir / "victim")) << "nothing was created through the link";
}

}  // namespace
}  // namespace vmr
