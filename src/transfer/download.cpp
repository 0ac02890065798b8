#include "transfer/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"
#include "base/write_all.hpp"
#include "base/write_behind.hpp"
#include "transfer/data_connection.hpp"
#include "transfer/ftp_replies.hpp"
#include "transfer/ftps_session.hpp"
#include "transfer/partial_mark.hpp"
#include "transfer/socket.hpp"
#include "transfer/trailing_md5.hpp"

namespace vmr {
namespace {

// The most one receive from the data connection takes; the one buffer is reused for every block.
constexpr size_t kBlockSize = 1024 * 1024;

[[noreturn]] void fail_errno(const std::string& what) { throw std::runtime_error(errno_text(what)); }

// Size of what is at the path, following symbolic links; 0 when nothing is there.
std::uint64_t local_size(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return 0;
        fail_errno("cannot examine " + path);
    }
    if (!S_ISREG(info.st_mode)) throw std::runtime_error(path + " is not a regular file");
    return static_cast<std::uint64_t>(info.st_size);
}

std::string not_ours_message(const std::string& path, std::uint64_t size, const std::string& name) {
    return path + " already holds " + std::to_string(size) + " bytes that are not a partial download of " + name +
           " (there is no matching " + path + ".partial): it may be a disk image in use and is left untouched. "
           "Move it away, or delete it if it is not needed, then run again.";
}

std::string progress_line(std::uint64_t local_total, std::uint64_t remote_size) {
    char text[64];  // to_chars: a decimal point whatever the locale
    const double percent = static_cast<double>(local_total) / static_cast<double>(remote_size) * 100;
    char* end = std::to_chars(text, text + sizeof text, percent, std::chars_format::fixed, 2).ptr;
    return std::string(30, '\b') + " download process:" + std::string(text, end) + "%";
}

// Passive only: PASV over IPv4 and EPSV over IPv6, and in both cases to the control peer's address.
DataConnection open_data_connection(FtpsSession& session) {
    const int port = session.address_family() == AF_INET6 ? parse_epsv_port(session.SendCommand("EPSV"))
                                                          : parse_pasv_port(session.SendCommand("PASV"));
    return DataConnection(Socket::connect_peer(session.peer_address(), port, session.timeout_seconds()));
}

}  // namespace

std::pair<std::string, std::string> MyFTP::splitpath(const std::string& remotepath) {
    const size_t slash = remotepath.rfind('/');
    if (slash == std::string::npos) return {"", remotepath};
    return {remotepath.substr(0, slash + 1), remotepath.substr(slash + 1)};
}

std::expected<void, DownloadFailure> MyFTP::Download(const std::string& remoteHost, int remotePort,
                                                     const std::string& login_name, const std::string& login_password,
                                                     const std::string& remotePath, const std::string& localPath,
                                                     std::optional<TrailingMd5>& checksum) {
    auto session = ConnectFTP(remoteHost, remotePort, login_name, login_password);
    if (!session) {
        console_.error(session.error().message);
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::no_session, session.error().message});
    }
    // Every way out of here closes the control connection without QUIT, by the session's destructor.
    try {
        if (settings_.ftp_protect_data) session->ProtectData();
        fetch(*session, remotePath, localPath, checksum);
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::transfer, e.what()});
    }
}

void MyFTP::fetch(FtpsSession& session, const std::string& remotePath, const std::string& localPath,
                  std::optional<TrailingMd5>& checksum) {
    const auto [directory, name] = splitpath(remotePath);
    console_.plain(directory + " --- " + name);

    const std::uint64_t remote_size = parse_size_reply(session.SendCommand("SIZE " + name));
    if (remote_size == 0) return;

    const std::uint64_t existing_size = local_size(localPath);
    if (existing_size >= remote_size) {
        console_.plain("local file is bigger or equal remote file");
        return;
    }
    const PartialMark mark(localPath);
    const bool marked = mark.marks(name);
    if (existing_size > 0 && !marked) throw std::runtime_error(not_ours_message(localPath, existing_size, name));
    std::uint64_t local_total = existing_size;

    session.SendCompletionCommand("TYPE I");
    DataConnection data = open_data_connection(session);
    session.SendCommand("REST " + std::to_string(existing_size));
    std::string reply = session.SendCommand("RETR " + name);
    if (reply.starts_with('2')) reply = session.read_reply();
    if (!reply.starts_with('1')) throw FtpError(reply);
    // The server starts its side of the handshake once it has said that the transfer begins.
    if (settings_.ftp_protect_data) data.protect(session.SecureDataConnection(data.fd()));

    if (!marked) {
        if (auto written = mark.write(name); !written) throw std::runtime_error(written.error().message);
    }
    // Open for reading too: the checksum reads the file back through the same open file.
    FileDescriptor file(::open(localPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!file) fail_errno("cannot open " + localPath + " for appending");
    // Without it, the checksum is taken by reading the file afterwards, as when nothing was fetched.
    if (auto following = TrailingMd5::start(file.get(), existing_size)) checksum.emplace(*std::move(following));

    const int timeout = session.timeout_seconds();
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBlockSize);
    const std::string write_failure = "cannot write " + localPath;
    // Drops only what the digest has read: without one, step 6 reads the whole file afterwards.
    WriteBehind write_behind(file.get(), existing_size, write_failure);
    for (;;) {
        // Never more than SIZE announced: the data connection is plain TCP unless ftp_protect_data
        // is set, and whoever can write into it must not be able to fill the image storage. Once
        // the announced size is there, one more byte is asked for only to tell the end of the
        // transfer from a surplus.
        const std::uint64_t room = remote_size - local_total;
        const size_t want = room == 0 ? 1 : static_cast<size_t>(std::min<std::uint64_t>(kBlockSize, room));
        const size_t got = data.receive(buffer.get(), want, timeout);
        if (got == 0) break;
        if (room == 0)
            throw std::runtime_error("the server sent more than the " + std::to_string(remote_size) +
                                     " bytes that SIZE announced");
        if (auto written = write_all(file.get(), std::string_view(buffer.get(), got), write_failure); !written)
            throw std::runtime_error(written.error().message);
        local_total += got;
        const std::uint64_t hashed = checksum ? checksum->written(local_total) : 0;
        if (auto behind = write_behind.written(local_total, hashed); !behind)
            throw std::runtime_error(behind.error().message);
        console_.plain(progress_line(local_total, remote_size));
    }
    if (!file.close()) fail_errno("cannot close " + localPath);
    // Over TLS the close_notify goes first: a server may wait for it before it confirms the
    // transfer, and would never answer the NOOP otherwise. A plain connection is closed once the
    // transfer has been confirmed, as the command order has it.
    if (settings_.ftp_protect_data) data.close();

    // The NOOP's one reply is the end-of-transfer reply to RETR; the reply to NOOP comes after it.
    session.SendCompletionCommand("NOOP");
    session.ReadCompletionReply();
    data.close();
}

DownloadResult download_file_from_ftp(LineOutput& console, const FtpsSettings& settings, const std::string& remote_dir,
                                      const std::string& login_name, const std::string& login_password,
                                      const std::string& remotefile, const std::string& localPath) {
    MyFTP ftp(console, settings);
    DownloadResult downloaded;
    downloaded.outcome = ftp.Download(settings.ftp_server, settings.ftp_port, login_name, login_password,
                                      remote_dir + remotefile, localPath, downloaded.checksum);
    if (!downloaded.outcome && downloaded.outcome.error().kind == DownloadFailure::Kind::transfer)
        console.plain("下载文件失败: " + downloaded.outcome.error().message);
    return downloaded;
}

}  // namespace vmr
