#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/line_output.hpp"
#include "transfer/data_connection.hpp"
#include "transfer/trailing_md5.hpp"

namespace vmr {

// What a transfer is written into, and how far it may go.
struct ReceivingFile {
    std::string path;             // opened for appending, created when absent
    std::uint64_t existing_size;  // what is there already and is continued
    std::uint64_t remote_size;    // what SIZE announced: never more is written
};

// Receives the data connection's bytes at the end of the file, a block of at most 1 MiB at a
// time, printing the progress line after each. The file's MD5 is followed on a thread of its own
// from the moment the file is open (`checksum` is set then, whatever happens later), and the page
// cache is relieved of what has been written and digested. Throws FtpError on a failed receive or
// write, and on a byte beyond the announced size; the bytes written so far stay.
void receive_into_file(DataConnection& data, int timeout_seconds, const ReceivingFile& target,
                       std::optional<TrailingMd5>& checksum, LineOutput& console);

}  // namespace vmr
