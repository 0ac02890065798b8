#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/line_output.hpp"
#include "transfer/ftps_session.hpp"
#include "transfer/trailing_md5.hpp"

namespace vmr {

// What step 5 hands on to step 6.
struct DownloadResult {
    std::expected<void, DownloadFailure> outcome;
    // The MD5 of localPath, computed while the transfer wrote it; finish() gives it once the
    // remaining bytes are read. Absent when the transfer never opened the file: the checksum is
    // then to be taken by reading it.
    std::optional<TrailingMd5> checksum;
    // The file at localPath is as long as the server said the remote file is, or longer: nothing
    // is left to continue, so a checksum that fails condemns the whole file.
    bool whole = false;
};
// The download proper on a logged-in session: the directory line, SIZE, then whatever the rerun
// rule makes of the local file, the retrieval from its end and the receiving. Throws on every
// failure (MyFTP::Download turns it into its outcome); `checksum` and `announced_size` as there.
void fetch_template(FtpsSession& session, const std::string& remotePath, const std::string& localPath,
                    const ExpectedTemplate& expected, bool protect_data, std::optional<TrailingMd5>& checksum,
                    std::uint64_t& announced_size, LineOutput& console);

// Step 5 of the run: fetches the link file `remotefile` from the directory `remote_dir` of the
// FTPS server into localPath, continuing a partial download of the same file that was started for
// the same expected MD5 and has not failed its checksum. A failure of the
// transfer has been reported as "下载文件失败: {e}" when it comes back; a failure to open or log in
// the download's own session has been reported by ConnectFTP, and the caller must end the tool.
DownloadResult download_file_from_ftp(LineOutput& console, const FtpsSettings& settings, const std::string& remote_dir,
                                      const std::string& login_name, const std::string& login_password,
                                      const std::string& remotefile, const std::string& localPath,
                                      const ExpectedTemplate& expected);

}  // namespace vmr
