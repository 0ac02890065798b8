/*
 * Reads small regular files whole or by their first bytes, or hands back an open descriptor. The
 * three public functions all go through examine(), which opens the path once and sorts it by what
 * the descriptor says, so the file that was checked is the one read afterwards, even if the path
 * is renamed in between. A missing path, a refused link or a non-regular file comes back from
 * examine() as a kind, not a failure; read_small_file passes that kind on, while the other two
 * turn it into a failure text.
 */
#include "base/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/error_text.hpp"
#include "base/wipe_on_exit.hpp"

namespace vmr {
namespace {

// Takes its reason from errno, so it must be called before anything else can change that.
std::unexpected<Failure> unreadable() { return fail(errno_text("cannot be read")); }

struct Examined {
    FileDescriptor file;  // open only when the path names a regular file
    SmallFile::Found found = SmallFile::Found::contents;
    std::uint64_t size = 0;
};

Result<Examined> examine(const std::string& path, SymbolicLinks links) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; fstat then turns both away.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == SymbolicLinks::refuse ? O_NOFOLLOW : 0);
    FileDescriptor file(::open(path.c_str(), flags));
    if (!file) {
        if (errno == ENOENT) return Examined{{}, SmallFile::Found::nothing, 0};
        // With O_NOFOLLOW, ELOOP is the open's answer for a link at the path.
        if (errno == ELOOP && links == SymbolicLinks::refuse) return Examined{{}, SmallFile::Found::symbolic_link, 0};
        return unreadable();
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return unreadable();
    if (!S_ISREG(st.st_mode)) return Examined{{}, SmallFile::Found::not_regular_file, 0};
    return Examined{std::move(file), SmallFile::Found::contents, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

Result<SmallFile> read_small_file(const std::string& path, std::size_t most_bytes, SymbolicLinks links) {
    auto examined = examine(path, links);
    if (!examined) return std::unexpected(examined.error());
    if (examined->found != SmallFile::Found::contents) return SmallFile{examined->found, {}, 0};
    if (examined->size > most_bytes) return SmallFile{SmallFile::Found::too_large, {}, examined->size};
    // The file may hold a password: no copy of its bytes is left behind, neither in the buffer nor
    // in memory that a growing text gives back (the first reservation is on the heap and usually
    // enough).
    SmallFile file;
    // At least 33 bytes, more than the usual strings hold inline, so returning the text hands over
    // its heap block instead of copying the bytes and leaving the old ones on the stack.
    file.contents.reserve(std::max<std::size_t>(examined->size, 32) + 1);
    constexpr std::size_t kBufferBytes = 8192;
    char buffer[kBufferBytes];
    struct WipeBuffer {
        char* bytes;
        ~WipeBuffer() { wipe_secret(bytes, kBufferBytes); }
    } const wipe_buffer{buffer};
    for (;;) {
        const ssize_t n = ::read(examined->file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            wipe_secret(file.contents);
            return unreadable();
        }
        if (n == 0) return file;
        const std::size_t got = static_cast<std::size_t>(n);
        // Checked before the append, so the text never exceeds the limit: with a limit of 100 and
        // 60 bytes held, 40 more fit and 41 give too_large with size 101.
        if (file.contents.size() + got > most_bytes) {
            wipe_secret(file.contents);
            return SmallFile{SmallFile::Found::too_large, {}, file.contents.size() + got};
        }
        if (file.contents.size() + got > file.contents.capacity()) {
            std::string larger;
            // Growth is done by hand because append would free the old block unwiped. With 33
            // reserved and 100 bytes read, this reserves 201, or most_bytes + 1 if that is less.
            larger.reserve(std::min(most_bytes, 2 * (file.contents.size() + got)) + 1);
            larger = file.contents;
            wipe_secret(file.contents);
            file.contents.swap(larger);
        }
        file.contents.append(buffer, got);
    }
}

Result<FileHead> read_file_head(const std::string& path, std::size_t most_bytes, SymbolicLinks links) {
    auto examined = examine(path, links);
    if (!examined) return std::unexpected(examined.error());
    switch (examined->found) {
        case SmallFile::Found::nothing:
            return fail(errno_text("cannot be read", ENOENT));
        case SmallFile::Found::symbolic_link:
            return fail("is a symbolic link");
        case SmallFile::Found::not_regular_file:
            return fail("is not a regular file");
        // Only contents is left here, as examine() never answers too_large.
        default:
            break;
    }
    FileHead head;
    head.size = examined->size;
    // A file whose reported size is 0 gives an empty head without a read.
    head.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(most_bytes, examined->size)));
    std::size_t got = 0;
    // A file that shrank while it was read gives what it still holds.
    while (got < head.bytes.size()) {
        const ssize_t n = ::read(examined->file.get(), head.bytes.data() + got, head.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.bytes.resize(got);
    return head;
}

Result<FileDescriptor> open_regular_file(const std::string& path) {
    auto examined = examine(path, SymbolicLinks::follow);
    if (!examined) return std::unexpected(examined.error());
    if (examined->found == SmallFile::Found::nothing) return fail(errno_text("cannot be read", ENOENT));
    if (examined->found == SmallFile::Found::not_regular_file) return fail("is not a regular file");
    return std::move(examined->file);
}

}  // namespace vmr
