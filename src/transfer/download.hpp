#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/file_descriptor.hpp"
#include "base/clock.hpp"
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
    // Everything the download meets up to its first bytes: the data protection, SIZE (not 0), and
    // a retrieval from byte 0 of which the first `head_bytes` are returned, the rest aborted.
    std::string probe(FtpsSession& session, std::size_t head_bytes);
    // A later attempt on a new session, once download() has begun writing: the data protection,
    // SIZE (which must be what it was), and the retrieval from the file's present end.
    void resume(FtpsSession& session, const std::string& localPath, LineOutput& console);
    // Whether download() got as far as the retrieval: from then on, attempts resume.
    bool begun() const { return begun_; }
    // The retrieval ended, answered or not, before the file held what SIZE announced.
    bool short_of(const std::string& localPath) const;

    // What SIZE announced; 0 until it did.
    std::uint64_t announced_size() const { return announced_size_; }
    // What the download learned about localPath, with `transfer` saying how its steps ended.
    // Waits for the checksum of what was written.
    DownloadEnd end(const std::string& localPath, Result<> transfer) &&;
    std::uint64_t resumed_from() const { return resumed_from_; }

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
    bool begun_ = false;
    std::uint64_t resumed_from_ = 0;
    // Follows the file's MD5 from the moment the transfer opened it.
    std::optional<TrailingMd5> checksum_;
    // The file at localPath as the transfer opened it, kept for whoever makes it final.
    FileDescriptor file_;
};

// The download in attempts, each on a session of its own: after a failure that may pass, it waits
// on `clock`, says so in a plain line and opens a new session that goes on from the file's end,
// while the checksum that began with the first goes on over the same file. `retries` bounds the
// attempts in a row that bring no new byte (DownloadRetries); with 0 there is one attempt. Fails
// only when no attempt could open or log in its session: ConnectFTP has said why, and the caller
// must end the tool. Once a session was had, the last attempt's failure is the `transfer`.
struct AttemptsPlan {
    std::string server;
    int port;
    bool protect_data;
    int retries;
    ReceiveOptions receiving;
};
Result<DownloadEnd> download_in_attempts(MyFTP& ftp, LineOutput& console, const AttemptsPlan& plan, Clock& clock,
                                         const std::string& login_name,
                                         const std::string& login_password, const std::string& remotePath,
                                         const std::string& localPath, const ExpectedTemplate& expected);

// Step 5 of the run: fetches the link file `remotefile` from the directory `remote_dir` of the
// FTPS server into localPath, continuing a partial download of the same file that was started for
// the same expected MD5 and has not failed its checksum, and riding out `download_retries` cuts
// in a row (download_in_attempts). Fails only when the download's own session cannot be opened
// or logged in: ConnectFTP has said why, and the caller must end the tool.
Result<DownloadEnd> download_file_from_ftp(LineOutput& console, const FtpsSettings& settings, Clock& clock,
                                           const std::string& remote_dir, const std::string& login_name,
                                           const std::string& login_password, const std::string& remotefile,
                                           const std::string& localPath, const ExpectedTemplate& expected);

}  // namespace vmr
