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
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void SystemClock::sleep_for(double seconds) {
    if (!(seconds > 0)) return;
    const double whole = std::floor(seconds);
    timespec left{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace vmr
