/*
 * Blocks a test until a condition holds or a time limit passes. The size and text waits only
 * supply a condition to wait_for_file, which sleeps on inotify events, while poll_until looks
 * again at fixed pauses. Deadlines use the steady clock, so changes to the system time do not move
 * them.
 */
#include "support/wait.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/file_descriptor.hpp"

namespace vmr::test {

using Clock = std::chrono::steady_clock;

bool wait_for_file(const std::string& path, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // Non-blocking, so that the draining loop below stops once the queue is empty instead of
    // hanging.
    FileDescriptor watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // The directory is watched because the file may not exist yet; the directory itself must.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (!watch || ::inotify_add_watch(watch.get(), dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        throw std::runtime_error("cannot watch " + dir);
    const auto until = Clock::now() + limit;
    // Watching starts before the first look, so no change between the two goes unnoticed.
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // The condition is tested before the time, so even a zero limit gets one look.
        if (left <= 0) return false;
        pollfd p{watch.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) > 0) {
            char events[4096];
            // The events serve only as a wake-up; left unread, they would make the next poll
            // return at once.
            while (::read(watch.get(), events, sizeof events) > 0) {
            }
        }
    }
    return true;
}

bool wait_for_file_size(const std::string& path, std::uintmax_t size, std::chrono::milliseconds limit) {
    return wait_for_file(path, [&] {
        std::error_code missing;
        const auto now = std::filesystem::file_size(path, missing);
        // A file that does not exist yet counts as not ready rather than as an error.
        return !missing && now >= size;
    }, limit);
}

bool wait_for_file_text(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
    return wait_for_file(path, [&] {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str().find(text) != std::string::npos;
    }, limit);
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        // Nothing announces these states; a short pause between looks keeps the check cheap.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vmr::test
