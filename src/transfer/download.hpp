#pragma once

#include <string>

#include "run/console.hpp"
#include "run/settings.hpp"

namespace vmr {

// Step 5 of the run: fetches the link file `remotefile` from the settings' FTPS server into
// localPath, continuing a partial download of the same file. True when the transfer ended well,
// false after a failure, which has been reported as "下载文件失败: {e}". When the download's own
// session cannot be opened or logged in, ToolExit{1} leaves this function.
bool download_file_from_ftp(Console& console, const RunSettings& settings, const std::string& login_name,
                            const std::string& login_password, const std::string& remotefile,
                            const std::string& localPath);

}  // namespace vmr
