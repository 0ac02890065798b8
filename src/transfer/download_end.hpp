#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/file_descriptor.hpp"
#include "base/result.hpp"

namespace vmr {

// What a download that had its session learned, however it ended. The download fills it in as it
// goes and hands it up whole; whoever asked for the download reads it, says what it means and
// decides what follows. The transfer's own figures belong here.
struct DownloadEnd {
    // Why the transfer stopped short: a refusal, the network, a time-out, the local file. The file
    // at localPath holds whatever arrived before.
    Result<> transfer;
    // What SIZE announced; 0 until it was announced.
    std::uint64_t announced_size = 0;
    // The file at localPath is as long as the server said the remote file is, or longer: a
    // checksum that fails condemns it whole, where a file cut short would be continued.
    bool whole = false;
    // The MD5 of the file at localPath, taken while the transfer wrote it, or read through `file`
    // when nothing was written; the failure says it could not be opened or read back. Absent when
    // no file lay at localPath.
    std::optional<Result<std::string>> md5;
    // The sessions the download opened, one per attempt, however each ended.
    std::uint32_t attempts = 1;
    // The byte the first attempt started at: what an earlier run had left at localPath.
    std::uint64_t resumed_from = 0;
    // The file that `md5` is of, still open for reading: whoever moves it into place later can
    // hold what lies at the path to be this very file (its inode cannot be reused while it is
    // open). Empty when `md5` is absent or the file could not be opened.
    FileDescriptor file;
};

}  // namespace vmr
