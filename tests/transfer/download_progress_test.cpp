// The progress line is a fixed format: a decimal point in every locale, as the operator's
// locale (set by the program for its Unicode console) may use a decimal comma.
#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/pure_ftpd.hpp"
#include "support/built_locale.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "transfer/download.hpp"
#include "transfer/download_progress.hpp"

namespace vmr {
namespace {

// A German locale of the test's own, in effect for this process while the object lives.
class GermanLocale {
public:
    GermanLocale() : active_(std::setlocale(LC_ALL, locale_.name().c_str()) != nullptr) {}
    ~GermanLocale() { std::setlocale(LC_ALL, "C"); }
    bool active() const { return active_; }

private:
    test::BuiltLocale locale_{"de_DE", "UTF-8"};
    bool active_ = false;
};

TEST(ProgressLine, UsesADecimalPointInALocaleWithADecimalComma) {
    GermanLocale german;
    ASSERT_TRUE(german.active()) << "the de_DE.UTF-8 locale could not be built";
    char sample[16];
    std::snprintf(sample, sizeof sample, "%.2f", 0.5);
    ASSERT_EQ(std::string(sample), "0,50") << "the locale in effect uses a decimal comma";

    test::PureFtpd server;
    server.put_file("ln-x", std::string(100000, 'x'));
    test::TempDir dir;
    test::ConsoleCapture capture;
    FtpsSettings settings;
    settings.ftp_server = server.host();
    settings.ftp_port = server.port();
    settings.ftp_timeout = 10;
    settings.ftp_ca_file = test::test_ca().ca_pem;
    test::FakeClock clock;
    const auto end = download_file_from_ftp(capture.console, settings, clock, "/ftp-download/", "alice", "secret", "ln-x",
                                            dir / "disk.img", {});
    ASSERT_TRUE(end && end->transfer);
    EXPECT_EQ(capture.lines().back(), std::string(30, '\b').append(" download process:100.00%"));
}

// Held to a rate, the line ends in the average rate since the transfer began, in the locale's
// absence too; before any time has passed there is none to show.
TEST(ProgressLine, ARateLimitedDownloadShowsItsRate) {
    GermanLocale german;
    const struct {
        std::uint64_t bytes;
        double seconds;
        std::string tail;
    } cases[] = {{50 << 20, 2.5, " 20.00 MiB/s"}, {1536 * 1024, 1.0, " 1.50 MiB/s"}, {100 * 1024, 2.0, " 50.00 KiB/s"},
                 {1 << 20, 0.0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        ReceivedRate rate(1000.0);
        rate.received(c.bytes, 1000.0 + c.seconds);
        const std::string line = progress_line(50, 100, rate);
        EXPECT_EQ(line.substr(0, 30), std::string(30, '\b'));
        EXPECT_EQ(line.substr(30), " download process:50.00%" + c.tail);
    }
}

}  // namespace
}  // namespace vmr
