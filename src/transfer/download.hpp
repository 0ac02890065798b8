#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/line_output.hpp"
#include "base/result.hpp"
#include "transfer/download_end.hpp"
#include "transfer/file_receiver.hpp"
#include "transfer/ftps_session.hpp"
#include "transfer/trailing_md5.hpp"

namespace vmr {

// One retrieval of the template over a logged-in session, for the download and for its probe:
// the same commands in the same order, held to the same size. Its steps throw FtpError; what they
// learn stays in it, so that how the download ended is read from it whichever way it ended.
class TemplateFetch {
public:
    TemplateFetch(const std::string& remotePath, const ExpectedTemplate& expected, bool protect_data,
                  ReceiveOptions receiving = {});

    // The download proper: the data protection, the directory line, SIZE, then whatever the rerun
    // rule makes of the file at localPath, the retrieval from its end and the receiving.
    void download(FtpsSession& session, const std::string& localPath, LineOutput& console);
    // Everything the download meets up to its first byte, fetching nothing: the data protection,
    // SIZE (not 0), and a retrieval from the file's end that the server must open and end at once.
    void probe(FtpsSession& session);

    // What SIZE announced; 0 until it did.
    std::uint64_t announced_size() const { return announced_size_; }
    // What the download learned about localPath, with `transfer` saying how its steps ended.
    // Waits for the checksum of what was written.
    DownloadEnd end(const std::string& localPath, Result<> transfer) &&;

private:
    // PBSZ and PROT when the data connection is to be protected.
    void protect_data(FtpsSession& session) const;
    // SIZE of the name part, which must be what the service described.
    std::uint64_t request_described_size(FtpsSession& session);

    std::string directory_;
    std::string name_;
    ExpectedTemplate expected_;
    bool protect_data_;
    ReceiveOptions receiving_;
    std::uint64_t announced_size_ = 0;
    // Follows the file's MD5 from the moment the transfer opened it.
    std::optional<TrailingMd5> checksum_;
};

// Step 5 of the run: fetches the link file `remotefile` from the directory `remote_dir` of the
// FTPS server into localPath, continuing a partial download of the same file that was started for
// the same expected MD5 and has not failed its checksum. Fails only when the download's own
// session cannot be opened or logged in: ConnectFTP has said why, and the caller must end the tool.
// `clock` paces a download held to a rate (download_rate_limit); none: the system's.
Result<DownloadEnd> download_file_from_ftp(LineOutput& console, const FtpsSettings& settings,
                                           const std::string& remote_dir, const std::string& login_name,
                                           const std::string& login_password, const std::string& remotefile,
                                           const std::string& localPath, const ExpectedTemplate& expected,
                                           Clock* clock = nullptr);

}  // namespace vmr
