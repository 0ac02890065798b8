#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vmr::test {

// Waits until the file at `path` (which need not exist yet) satisfies `done`, woken by the kernel
// (inotify on its directory) at each change of a file there rather than by a timer. False when
// `limit` passes first: the limit only keeps a broken test from hanging, it is no expectation.
bool wait_for_file(const std::string& path, const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));
// The file holds at least `size` bytes.
bool wait_for_file_size(const std::string& path, std::uintmax_t size,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));
// The file's content holds `text`.
bool wait_for_file_text(const std::string& path, const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// For a state that no event announces (another process's descriptors, whether a daemon answers, a
// terminal's modes): checks `done` every few milliseconds until it holds or `limit` passes.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace vmr::test
