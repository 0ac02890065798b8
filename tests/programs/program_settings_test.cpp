// The installed program refuses to start on bad settings before it asks anything.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

const std::string kProgram = std::string(VMR_BINARY_DIR) + "/vm-reimage";

TEST(ProgramSettings, BadSettingsStopBeforeTheFirstQuestion) {
    test::TempDir dir;
    test::write_file(dir / "typo.toml", "ftp_sever = \"x\"\n");
    ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);  // would hang a reader that waits for a writer
    for (const std::string& path : {dir / "absent.toml", dir / "typo.toml", std::string("/dev/zero"), dir / "fifo.toml"}) {
        const auto run = test::run_command({kProgram}, "vps_1\n", {{"VM_REIMAGE_CONFIG", path}});
        EXPECT_EQ(run.status, 1) << path;
        EXPECT_EQ(run.out, "") << "no question was asked";
        EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

}  // namespace
}  // namespace vmr
