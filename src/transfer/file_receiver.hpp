#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/file_descriptor.hpp"
#include "base/clock.hpp"
#include "base/line_output.hpp"
#include "transfer/data_connection.hpp"
#include "transfer/trailing_md5.hpp"

namespace vmr {

// How the bytes go into the file.
struct ReceiveOptions {
    bool holes = true;                  // blocks of zeros are left as holes (sparse_download)
    std::uint64_t rate_limit = 0;       // bytes a second at most, on average; 0: no limit
    Clock* clock = nullptr;             // the run's, for the rate limit; none: the system's
};

// What a transfer is written into, and how far it may go.
struct ReceivingFile {
    std::string path;             // written from its end on, never through a symbolic link
    bool exists;                  // false: created, and only if nothing has appeared there since
    std::uint64_t existing_size;  // what is there already and is continued
    std::uint64_t remote_size;    // what SIZE announced: never more is written
    ReceiveOptions how{};
};

// Receives the data connection's bytes into the file from its end on, a block of at most 1 MiB at
// a time, printing the progress line after each. The file's MD5 is followed on a thread of its own
// from the moment the file is open (`checksum` is set then, whatever happens later), and the page
// cache is relieved of what has been written and digested. Blocks of zeros become holes, and the
// file's size is always what has been received. `kept` is set, once the file is open, to a second
// descriptor of it that outlives the call; when it is set already (a later attempt continuing the
// file), the file opened must be that one. Throws FtpError on a failed receive or write, on a byte
// beyond the announced size, and when what is at the path is no regular file (a link, or anything
// that appeared where the file was to be created, or another file than the one kept); the bytes
// written so far stay.
void receive_into_file(DataConnection& data, int timeout_seconds, const ReceivingFile& target,
                       std::optional<TrailingMd5>& checksum, FileDescriptor& kept, LineOutput& console);

}  // namespace vmr
