// The built vm-reimage re-imaging a domain with a raw template that is mostly zeros, against a
// real pure-ftpd and vm-reimage-service, the domain in libvirt's test driver: the template lands
// at the disk path byte for byte, its zeros as holes unless sparse_download says otherwise, and a
// rate limit given on the command line shows in the progress lines.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/libvirt_test_node.hpp"
#include "peers/program_setup.hpp"
#include "peers/pure_ftpd.hpp"
#include "peers/service_daemon.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_data.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kTemplate = "tmpl.raw";

TEST(WholeProgramSparseDownload, ZerosOfARawTemplateCostNoBlocksUnlessSparseDownloadIsOff) {
    const struct {
        const char* name;
        std::string settings;
        std::vector<std::string> options;
        bool sparse;
    } cases[] = {
        {"holes by default", "", {}, true},
        {"sparse_download = false, and a rate limit", "sparse_download = false\n", {"--limit-rate", "64M"}, false},
    };
    // 16 MiB: a MiB of random bytes, which start no image format's header, and 15 MiB of zeros, a
    // disk's unused part, up to the file's end.
    std::string content = test::random_bytes(kMiB, 3) + std::string(15 * kMiB, '\0');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::permissions(dir.path(), fs::perms(0755));
        test::PureFtpd ftp;
        test::ServiceDaemon service(ftp.home());
        test::serve_template(service, kTemplate, content);
        service.start();

        // /tmp keeps holes (ext4 or tmpfs), as image storage does.
        const std::string disk = dir / "disk.img";
        test::write_file(disk, "the image in use");
        const std::string vm = test::unique_domain_name("vps_sparse");
        const std::string uri = test::write_test_node(
            dir / "node.xml", {{vm, 5,
                                "<disk type='file' device='disk'><driver name='qemu' type='raw'/><source file='" +
                                    disk + "'/><target dev='vda'/></disk>"}});
        const std::string config = dir / "config.toml";
        test::write_program_settings(config, ftp, service, uri, c.settings);

        const std::map<std::string, std::string> env = {
            {"VM_REIMAGE_CONFIG", config},
            {"PATH", std::getenv("PATH")},
            {"LIBVIRT_DEFAULT_URI", uri},
            {"no_proxy", "*"},
        };
        // Its clock runs 50 times faster: the run's fixed waits take a second, not minutes.
        std::vector<std::string> argv = {"faketime", "-f", "+0 x50", VMR_BINARY_DIR "/vm-reimage"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const test::Finished run = test::run_command(argv, vm + "\n" + kTemplate + "\nalice\nsecret\n\n", env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        service.stop();

        EXPECT_TRUE(test::read_file(disk) == content) << "the template at the disk path, byte for byte";
        struct stat info {};
        ASSERT_EQ(::stat(disk.c_str(), &info), 0);
        const std::uint64_t allocated = static_cast<std::uint64_t>(info.st_blocks) * 512;
        if (c.sparse)
            EXPECT_LE(allocated, 3 * kMiB);
        else
            EXPECT_GE(allocated, content.size());
        // With a limit, the progress lines end in the rate; without one, in the percentage.
        const std::string last = "download process:100.00%";
        const size_t at = run.out.rfind(last);
        ASSERT_NE(at, std::string::npos) << run.out;
        const std::string rest = run.out.substr(at + last.size(), run.out.find('\n', at) - at - last.size());
        if (c.options.empty())
            EXPECT_EQ(rest, "");
        else
            EXPECT_THAT(rest, ::testing::MatchesRegex(" [0-9]+\\.[0-9][0-9] MiB/s"));
    }
}

}  // namespace
}  // namespace vmr
