#include "transfer/download.hpp"

#include <sys/stat.h>

#include <tuple>
#include <utility>

#include "transfer/existing_download.hpp"
#include "transfer/file_receiver.hpp"
#include "transfer/ftp_error.hpp"
#include "transfer/ftp_retrieval.hpp"

namespace vmr {
namespace {

// The data connection is plain TCP unless ftp_protect_data is set: whoever can write into it, or
// answer for the server, must not be able to fill the image storage beyond what the service said.
// A smaller file could only fail its checksum after the domain went down for it.
void require_described_size(std::uint64_t remote_size, const ExpectedTemplate& expected) {
    if (!expected.size || remote_size == *expected.size) return;
    const std::string announced = "SIZE announced " + std::to_string(remote_size) + " bytes, ";
    if (remote_size > *expected.size)
        throw FtpError(announced + "more than the " + std::to_string(*expected.size) + " bytes of the template");
    throw FtpError(announced + "the template has " + std::to_string(*expected.size));
}

}  // namespace

TemplateFetch::TemplateFetch(const std::string& remotePath, const ExpectedTemplate& expected, bool protect_data,
                             ReceiveOptions receiving)
    : expected_(expected), protect_data_(protect_data), receiving_(receiving) {
    std::tie(directory_, name_) = MyFTP::splitpath(remotePath);
}

void TemplateFetch::protect_data(FtpsSession& session) const {
    if (protect_data_) session.ProtectData();
}

std::uint64_t TemplateFetch::request_described_size(FtpsSession& session) {
    announced_size_ = request_size(session, name_);
    require_described_size(announced_size_, expected_);
    return announced_size_;
}

void TemplateFetch::download(FtpsSession& session, const std::string& localPath, LineOutput& console) {
    protect_data(session);
    console.plain(directory_ + " --- " + name_);
    const std::uint64_t remote_size = request_described_size(session);
    if (remote_size == 0) return;

    const auto existing = ExistingDownload::examine(localPath, name_, expected_.md5, console);
    if (existing.size() >= remote_size) {
        console.plain("local file is bigger or equal remote file");
        return;
    }
    existing.require_ours();

    DataConnection data = start_retrieval(session, name_, existing.size(), protect_data_);
    existing.mark_before_writing();
    receive_into_file(data, session.timeout_seconds(), {localPath, existing.size(), remote_size, receiving_}, checksum_,
                      console);
    end_retrieval(session, data, protect_data_);
}

void TemplateFetch::probe(FtpsSession& session) {
    protect_data(session);
    const std::uint64_t remote_size = request_described_size(session);
    if (remote_size == 0) throw FtpError("SIZE " + name_ + " announced 0 bytes");
    // From the file's end: the server must open and end a transfer of nothing.
    DataConnection data = start_retrieval(session, name_, remote_size, protect_data_);
    char surplus;
    if (data.receive(&surplus, 1, session.timeout_seconds()) != 0)
        throw FtpError("the server sent data past the end of the file");
    end_retrieval(session, data, protect_data_);
}

DownloadEnd TemplateFetch::end(const std::string& localPath, Result<> transfer) && {
    DownloadEnd end;
    end.transfer = std::move(transfer);
    end.announced_size = announced_size_;
    struct stat info {};
    end.whole = announced_size_ > 0 && ::stat(localPath.c_str(), &info) == 0 &&
                static_cast<std::uint64_t>(info.st_size) >= announced_size_;
    if (checksum_) {
        if (auto digest = checksum_->finish())
            end.md5 = *std::move(digest);
        else
            end.md5 = fail("cannot read " + localPath);
    }
    return end;
}

Result<DownloadEnd> download_file_from_ftp(LineOutput& console, const FtpsSettings& settings,
                                           const std::string& remote_dir, const std::string& login_name,
                                           const std::string& login_password, const std::string& remotefile,
                                           const std::string& localPath, const ExpectedTemplate& expected,
                                           Clock* clock) {
    MyFTP ftp(console, settings, clock);
    return ftp.Download(settings.ftp_server, settings.ftp_port, login_name, login_password, remote_dir + remotefile,
                        localPath, expected);
}

}  // namespace vmr
