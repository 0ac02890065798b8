#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "run/console.hpp"

namespace vmr {

// The numbered steps of a re-image, by what they do. Both orders of the re-image take all of them.
enum class Step {
    expected_md5,
    shutdown,
    disk_lookup,
    set_aside,
    download,
    checksum,
    comparison,
    start,
    liveness,
    reminder,
};

// How long the run looks for the restarted guest on the network.
struct LivenessLooks {
    int attempts;
    int interval_seconds;
};

// One order of the re-image: its steps in the order they run, which is the order they are
// numbered in, and the waits the run itself chooses.
struct ReimageSteps {
    std::array<Step, kStepCount> order;
    // The run's own wait, once, just before the download.
    int pause_before_download_seconds;
    // How often the domain's state is read while the guest shuts down.
    std::chrono::milliseconds shutdown_poll;
    LivenessLooks looks;

    // The step's number in the account, from 1.
    constexpr int number(Step step) const {
        for (std::size_t i = 0; i < order.size(); ++i)
            if (order[i] == step) return static_cast<int>(i) + 1;
        return 0;
    }
};

// The domain goes down first, and the download lands at its disk path.
inline constexpr ReimageSteps kTenStepRun{
    .order = {Step::expected_md5, Step::shutdown, Step::disk_lookup, Step::set_aside, Step::download, Step::checksum,
              Step::comparison, Step::start, Step::liveness, Step::reminder},
    .pause_before_download_seconds = 30,
    .shutdown_poll = std::chrono::seconds(1),
    .looks = {.attempts = 5, .interval_seconds = 10},
};

// The domain keeps running through the download and its verification, and goes down only for the
// swap.
inline constexpr ReimageSteps kDownloadFirstRun{
    .order = {Step::expected_md5, Step::disk_lookup, Step::download, Step::checksum, Step::comparison, Step::shutdown,
              Step::set_aside, Step::start, Step::liveness, Step::reminder},
    .pause_before_download_seconds = 30,
    // The guest's own shutdown is all of the downtime that is left to wait for: it is noticed soon.
    .shutdown_poll = std::chrono::milliseconds(100),
    .looks = {.attempts = 5, .interval_seconds = 10},
};

// The restore numbers no steps; it only looks for the guest it started.
inline constexpr LivenessLooks kRestoreLooks{.attempts = 5, .interval_seconds = 10};

// An order that left a step out would number another one twice (a short table fills up with the
// first step); one too long does not compile against process_len.
constexpr bool takes_each_step_once(const ReimageSteps& steps) {
    std::array<bool, kStepCount> seen{};
    for (const Step step : steps.order) {
        const auto index = static_cast<std::size_t>(step);
        if (index >= seen.size() || seen[index]) return false;
        seen[index] = true;
    }
    return true;
}

static_assert(takes_each_step_once(kTenStepRun));
static_assert(takes_each_step_once(kDownloadFirstRun));
// The last banner is the red one: it must be the reminder's.
static_assert(kTenStepRun.number(Step::reminder) == kStepCount);
static_assert(kDownloadFirstRun.number(Step::reminder) == kStepCount);

}  // namespace vmr
