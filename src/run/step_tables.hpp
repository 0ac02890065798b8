#pragma once

#include <array>

#include "run/console.hpp"

namespace vmr {

// How long the run looks for the restarted guest on the network.
struct LivenessLooks {
    int attempts;
    int interval_seconds;
};

// Where each step of a re-image stands in the numbered account, and the waits the run itself
// chooses. Both orders of the re-image use the same named steps; only their numbers differ.
struct ReimageSteps {
    int expected_md5;
    int shutdown;
    int disk_lookup;
    int set_aside;
    int download;
    int checksum;
    int comparison;
    int start;
    int liveness;
    int reminder;
    // The run's own wait, once, just before the download.
    int pause_before_download_seconds;
    LivenessLooks looks;
};

// The domain goes down first, and the download lands at its disk path.
inline constexpr ReimageSteps kTenStepRun{
    .expected_md5 = 1,
    .shutdown = 2,
    .disk_lookup = 3,
    .set_aside = 4,
    .download = 5,
    .checksum = 6,
    .comparison = 7,
    .start = 8,
    .liveness = 9,
    .reminder = 10,
    .pause_before_download_seconds = 30,
    .looks = {.attempts = 5, .interval_seconds = 10},
};

// The domain keeps running through the download and its verification, and goes down only for the
// swap; the numbers follow the order in which the steps run.
inline constexpr ReimageSteps kDownloadFirstRun{
    .expected_md5 = 1,
    .shutdown = 6,
    .disk_lookup = 2,
    .set_aside = 7,
    .download = 3,
    .checksum = 4,
    .comparison = 5,
    .start = 8,
    .liveness = 9,
    .reminder = 10,
    .pause_before_download_seconds = 30,
    .looks = {.attempts = 5, .interval_seconds = 10},
};

// The restore numbers no steps; it only looks for the guest it started.
inline constexpr LivenessLooks kRestoreLooks{.attempts = 5, .interval_seconds = 10};

// Every banner's progress mark says "k/process_len": a table that skipped or repeated a number
// would print an account that does not add up.
constexpr bool numbers_each_step_once(const ReimageSteps& steps) {
    const std::array numbers = {steps.expected_md5, steps.shutdown, steps.disk_lookup, steps.set_aside,
                                steps.download,     steps.checksum, steps.comparison,  steps.start,
                                steps.liveness,     steps.reminder};
    if (static_cast<int>(numbers.size()) != kStepCount) return false;
    std::array<bool, numbers.size() + 1> seen{};
    for (const int number : numbers) {
        if (number < 1 || number > kStepCount || seen[number]) return false;
        seen[number] = true;
    }
    return true;
}

static_assert(numbers_each_step_once(kTenStepRun));
static_assert(numbers_each_step_once(kDownloadFirstRun));
// The last banner is the red one: it must be the reminder's in both orders.
static_assert(kTenStepRun.reminder == kStepCount && kDownloadFirstRun.reminder == kStepCount);

}  // namespace vmr
