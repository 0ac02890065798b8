/*
 * Runs one template download, from opening the session to judging what is on disk afterwards.
 * download_file_from_ftp() starts the session and collects the result, while fetch_template() does
 * the transfer on a session already logged in. Failures inside the transfer are thrown; checksum
 * and announced size travel through reference parameters, so they survive a failure.
 */
#include "transfer/download.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "base/visible_text.hpp"
#include "transfer/existing_download.hpp"
#include "transfer/file_receiver.hpp"
#include "transfer/ftp_retrieval.hpp"

namespace vmr {
namespace {

// The data connection is plain TCP unless ftp_protect_data is set: whoever can write into it, or
// answer for the server, must not be able to fill the image storage beyond what the service said.
void refuse_more_than_expected(std::uint64_t remote_size, const ExpectedTemplate& expected) {
    // Without an expected size there is no limit; an announcement exactly equal to it passes.
    if (expected.size && remote_size > *expected.size)
        throw std::runtime_error("SIZE announced " + std::to_string(remote_size) + " bytes, more than the " +
                                 std::to_string(*expected.size) + " bytes of the template");
}

}  // namespace

void fetch_template(FtpsSession& session, const std::string& remotePath, const std::string& localPath,
                    const ExpectedTemplate& expected, bool protect_data, std::optional<TrailingMd5>& checksum,
                    std::uint64_t& announced_size, LineOutput& console) {
    const auto [directory, name] = MyFTP::splitpath(remotePath);
    console.plain(directory + " --- " + name);

    const std::uint64_t remote_size = request_size(session, name);
    // Stored before the checks that may throw, so the caller can still compare the local file with
    // it.
    announced_size = remote_size;
    refuse_more_than_expected(remote_size, expected);
    if (remote_size == 0) return;

    const auto existing = ExistingDownload::examine(localPath, name, expected.md5, console);
    // With 1000 bytes announced, a local file of 1000 or more ends here with no data connection
    // opened and `checksum` untouched. This comes before require_ours(), so such a file needs no
    // mark.
    if (existing.size() >= remote_size) {
        console.plain("local file is bigger or equal remote file");
        return;
    }
    existing.require_ours();

    // The local size is the restart offset: 400 bytes present of 1000 leaves 600 to fetch.
    DataConnection data = start_retrieval(session, name, existing.size(), protect_data);
    // Once the retrieval has started but before the first byte is written, so a crash while
    // receiving leaves bytes that the next run recognises as its own.
    existing.mark_before_writing();
    receive_into_file(data, session.timeout_seconds(), {localPath, existing.size(), remote_size}, checksum, console);
    end_retrieval(session, data, protect_data);
}

DownloadResult download_file_from_ftp(LineOutput& console, const FtpsSettings& settings, const std::string& remote_dir,
                                      const std::string& login_name, const std::string& login_password,
                                      const std::string& remotefile, const std::string& localPath,
                                      const ExpectedTemplate& expected) {
    MyFTP ftp(console, settings);
    DownloadResult downloaded;
    std::uint64_t announced_size = 0;
    downloaded.outcome = ftp.Download(settings.ftp_server, settings.ftp_port, login_name, login_password,
                                      remote_dir + remotefile, localPath, expected, downloaded.checksum,
                                      announced_size);
    struct stat info {};
    // Zero means no size was obtained or the remote file is empty; without that test any existing
    // file would count as whole. The outcome plays no part: a transfer that failed after its last
    // byte still leaves a whole file.
    downloaded.whole = announced_size > 0 && ::stat(localPath.c_str(), &info) == 0 &&
                       static_cast<std::uint64_t>(info.st_size) >= announced_size;
    // The message may carry what the service or the domain's description said (the MD5, the path).
    if (!downloaded.outcome && downloaded.outcome.error().kind == DownloadFailure::Kind::transfer)
        console.plain("下载文件失败: " + visible_controls(downloaded.outcome.error().message));
    return downloaded;
}

}  // namespace vmr
