#include "transfer/file_receiver.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"
#include "base/rate_limit.hpp"
#include "base/sparse_writer.hpp"
#include "base/write_behind.hpp"
#include "transfer/download_progress.hpp"
#include "transfer/ftp_error.hpp"

namespace vmr {
namespace {

// The most one receive from the data connection takes; the one buffer is reused for every block.
constexpr size_t kBlockSize = 1024 * 1024;

}  // namespace

void receive_into_file(DataConnection& data, int timeout_seconds, const ReceivingFile& target,
                       std::optional<TrailingMd5>& checksum, FileDescriptor& kept, LineOutput& console) {
    // Open for reading too: the checksum reads the file back through the same open file. Not for
    // appending: the writes go to offsets, so that blocks of zeros can be passed over. Whoever
    // may write into the image directory must not make root write the template through a link
    // they planted, nor into a file they put where a new one was to be made.
    const int create = target.exists ? 0 : O_CREAT | O_EXCL;
    FileDescriptor file(::open(target.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | create, 0600));
    if (!file) throw FtpError(errno_text("cannot open " + target.path + " for writing"));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw FtpError(errno_text("cannot examine " + target.path));
    if (!S_ISREG(info.st_mode)) throw FtpError(target.path + " is not a regular file");
    // A later attempt continues the file the checksum has followed so far, and no other.
    if (kept) {
        struct stat before {};
        if (::fstat(kept.get(), &before) != 0 || before.st_dev != info.st_dev || before.st_ino != info.st_ino)
            throw FtpError(target.path + " is no longer the file this download has been writing");
    }
    kept = FileDescriptor(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (!kept) throw FtpError(errno_text("cannot keep " + target.path + " open"));
    // Without it, the checksum is taken by reading the file afterwards, as when nothing was fetched.
    // One that an earlier receive into the same file started goes on: it has read what is there.
    if (!checksum)
        if (auto following = TrailingMd5::start(file.get(), target.existing_size)) checksum.emplace(*std::move(following));

    std::uint64_t local_total = target.existing_size;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBlockSize);
    const std::string write_failure = "cannot write " + target.path;
    SparseWriter writer(file.get(), target.existing_size, target.how.holes, write_failure);
    // Drops only what the digest has read: without one, step 6 reads the whole file afterwards.
    WriteBehind write_behind(file.get(), target.existing_size, write_failure);

    SystemClock system_clock;
    Clock& clock = target.how.clock ? *target.how.clock : system_clock;
    std::optional<RateLimit> limit;
    std::optional<ReceivedRate> rate;
    if (target.how.rate_limit > 0) {
        limit.emplace(clock, target.how.rate_limit);
        rate.emplace(clock.now());
    }
    for (;;) {
        // Never more than SIZE announced: the data connection is plain TCP unless ftp_protect_data
        // is set, and whoever can write into it must not be able to fill the image storage. Once
        // the announced size is there, one more byte is asked for only to tell the end of the
        // transfer from a surplus.
        const std::uint64_t room = target.remote_size - local_total;
        size_t want = room == 0 ? 1 : static_cast<size_t>(std::min<std::uint64_t>(kBlockSize, room));
        if (limit) want = limit->allow(want);
        const size_t got = data.receive(buffer.get(), want, timeout_seconds);
        if (got == 0) break;
        if (limit) limit->took(got);
        if (room == 0)
            throw FtpError("the server sent more than the " + std::to_string(target.remote_size) +
                                     " bytes that SIZE announced");
        if (auto written = writer.write(std::string_view(buffer.get(), got)); !written)
            throw FtpError(written.error().message);
        local_total += got;
        const std::uint64_t hashed = checksum ? checksum->written(local_total) : 0;
        if (auto behind = write_behind.written(local_total, hashed); !behind)
            throw FtpError(behind.error().message);
        if (rate) {
            rate->received(got, clock.now());
            console.plain(progress_line(local_total, target.remote_size, *rate));
        } else {
            console.plain(progress_line(local_total, target.remote_size));
        }
    }
    if (!file.close()) throw FtpError(errno_text("cannot close " + target.path));
}

}  // namespace vmr
