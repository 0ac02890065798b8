#include "transfer/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/atomic_file.hpp"
#include "base/error_text.hpp"
#include "base/file_descriptor.hpp"
#include "base/visible_text.hpp"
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

// Why a marked partial download must not be continued, or nothing when it may. A mark without an
// MD5 comes from a version that did not record one: it is continued as it always was.
std::optional<std::string> not_worth_continuing(const MarkedDownload& recorded, const std::string& expected_md5) {
    if (recorded.rejected) return "是之前未通过 MD5 校验的下载";
    if (recorded.md5 && !expected_md5.empty() && *recorded.md5 != expected_md5)
        return "是另一版本模板（MD5 值 " + *recorded.md5 + "）的未完成下载";
    return std::nullopt;
}

// The data connection is plain TCP unless ftp_protect_data is set: whoever can write into it, or
// answer for the server, must not be able to fill the image storage beyond what the service said.
void refuse_more_than_expected(std::uint64_t remote_size, const ExpectedTemplate& expected) {
    if (expected.size && remote_size > *expected.size)
        throw std::runtime_error("SIZE announced " + std::to_string(remote_size) + " bytes, more than the " +
                                 std::to_string(*expected.size) + " bytes of the template");
}

// Removes our own download so that the transfer starts from nothing; the mark stays until the new
// one replaces it, so a crash in between still finds only marked bytes, or none.
void start_over(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno("cannot remove " + path);
    if (auto synced = sync_parent_directory(path); !synced) throw std::runtime_error(synced.error().message);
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
                                                     const ExpectedTemplate& expected,
                                                     std::optional<TrailingMd5>& checksum,
                                                     std::uint64_t& announced_size) {
    auto session = ConnectFTP(remoteHost, remotePort, login_name, login_password);
    if (!session) {
        console_.error(session.error().message);
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::no_session, session.error().message});
    }
    // Every way out of here closes the control connection without QUIT, by the session's destructor.
    try {
        if (settings_.ftp_protect_data) session->ProtectData();
        fetch(*session, remotePath, localPath, expected, checksum, announced_size);
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::transfer, e.what()});
    }
}

Result<std::uint64_t> MyFTP::ProbeDownload(const std::string& remoteHost, int remotePort,
                                           const std::string& login_name, const std::string& login_password,
                                           const std::string& remotePath, const ExpectedTemplate& expected) {
    auto session = ConnectFTP(remoteHost, remotePort, login_name, login_password);
    if (!session) return std::unexpected(session.error());
    try {
        if (settings_.ftp_protect_data) session->ProtectData();
        const std::string name = splitpath(remotePath).second;
        const std::uint64_t remote_size = parse_size_reply(session->SendCommand("SIZE " + name));
        if (remote_size == 0) throw std::runtime_error("SIZE " + name + " announced 0 bytes");
        if (expected.size && remote_size != *expected.size)
            throw std::runtime_error("SIZE announced " + std::to_string(remote_size) + " bytes, the template has " +
                                     std::to_string(*expected.size));
        // From the file's end: the server must open and end a transfer of nothing.
        DataConnection data = start_retrieval(*session, name, remote_size);
        char surplus;
        if (data.receive(&surplus, 1, session->timeout_seconds()) != 0)
            throw std::runtime_error("the server sent data past the end of the file");
        end_retrieval(*session, data);
        QuitProbe(*session);
        return remote_size;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void MyFTP::fetch(FtpsSession& session, const std::string& remotePath, const std::string& localPath,
                  const ExpectedTemplate& expected, std::optional<TrailingMd5>& checksum,
                  std::uint64_t& announced_size) {
    const auto [directory, name] = splitpath(remotePath);
    console_.plain(directory + " --- " + name);

    const std::uint64_t remote_size = parse_size_reply(session.SendCommand("SIZE " + name));
    announced_size = remote_size;
    refuse_more_than_expected(remote_size, expected);
    if (remote_size == 0) return;

    std::uint64_t existing_size = local_size(localPath);
    const PartialMark mark(localPath);
    const auto recorded = mark.read();
    const bool marked = recorded && recorded->remote_name == name;
    if (existing_size > 0 && marked) {
        if (const auto why = not_worth_continuing(*recorded, expected.md5)) {
            // Our own download, of another version or proven wrong: its bytes would only spoil
            // the new ones. The image it replaces is safe under its set-aside name.
            console_.plain(localPath + " " + *why + "，从头重新下载");
            start_over(localPath);
            existing_size = 0;
        }
    }
    if (existing_size >= remote_size) {
        console_.plain("local file is bigger or equal remote file");
        return;
    }
    if (existing_size > 0 && !marked) throw std::runtime_error(not_ours_message(localPath, existing_size, name));
    std::uint64_t local_total = existing_size;

    DataConnection data = start_retrieval(session, name, existing_size);

    // The mark must say what is about to be written before the first byte is: the MD5 too, so
    // that a rerun can tell whether these bytes belong to the template it expects.
    const bool current = marked && !recorded->rejected && recorded->md5.value_or("") == expected.md5;
    if (!current) {
        if (auto written = mark.write(name, expected.md5); !written) throw std::runtime_error(written.error().message);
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
    end_retrieval(session, data);
}

DataConnection MyFTP::start_retrieval(FtpsSession& session, const std::string& name, std::uint64_t offset) {
    session.SendCompletionCommand("TYPE I");
    DataConnection data = open_data_connection(session);
    session.SendCommand("REST " + std::to_string(offset));
    std::string reply = session.SendCommand("RETR " + name);
    if (reply.starts_with('2')) reply = session.read_reply();
    if (!reply.starts_with('1')) throw FtpError(reply);
    // The server starts its side of the handshake once it has said that the transfer begins.
    if (settings_.ftp_protect_data) data.protect(session.SecureDataConnection(data.fd()));
    return data;
}

void MyFTP::end_retrieval(FtpsSession& session, DataConnection& data) {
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
                                      const std::string& remotefile, const std::string& localPath,
                                      const ExpectedTemplate& expected) {
    MyFTP ftp(console, settings);
    DownloadResult downloaded;
    std::uint64_t announced_size = 0;
    downloaded.outcome = ftp.Download(settings.ftp_server, settings.ftp_port, login_name, login_password,
                                      remote_dir + remotefile, localPath, expected, downloaded.checksum,
                                      announced_size);
    struct stat info {};
    downloaded.whole = announced_size > 0 && ::stat(localPath.c_str(), &info) == 0 &&
                       static_cast<std::uint64_t>(info.st_size) >= announced_size;
    // The message may carry what the service or the domain's description said (the MD5, the path).
    if (!downloaded.outcome && downloaded.outcome.error().kind == DownloadFailure::Kind::transfer)
        console.plain("下载文件失败: " + visible_controls(downloaded.outcome.error().message));
    return downloaded;
}

std::uint64_t bytes_still_needed(const std::string& localPath, const std::string& remotefile,
                                 std::uint64_t template_size) {
    if (!PartialMark(localPath).marks(MyFTP::splitpath(remotefile).second)) return template_size;
    struct stat info {};
    if (::stat(localPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return template_size;
    const auto there = static_cast<std::uint64_t>(info.st_size);
    return there >= template_size ? 0 : template_size - there;
}

}  // namespace vmr
