#pragma once

#include <expected>
#include <string>

#include "base/line_output.hpp"
#include "transfer/ftps_session.hpp"

namespace vmr {

// Step 5 of the run: fetches the link file `remotefile` from the directory `remote_dir` of the
// FTPS server into localPath, continuing a partial download of the same file. A failure of the
// transfer has been reported as "下载文件失败: {e}" when it comes back; a failure to open or log in
// the download's own session has been reported by ConnectFTP, and the caller must end the tool.
std::expected<void, DownloadFailure> download_file_from_ftp(LineOutput& console, const FtpsSettings& settings,
                                                            const std::string& remote_dir,
                                                            const std::string& login_name,
                                                            const std::string& login_password,
                                                            const std::string& remotefile,
                                                            const std::string& localPath);

}  // namespace vmr
