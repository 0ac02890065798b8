#include "base/clock.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace vmr {

double SystemClock::now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SystemClock::sleep(int seconds) {
    if (seconds <= 0) return;
    timespec left{seconds, 0};
    // nanosleep stores the unslept time in left, so signals don't shorten the wait.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec left{static_cast<time_t>(whole.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration - whole).count())};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace vmr
