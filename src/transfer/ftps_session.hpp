#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/line_output.hpp"
#include "base/result.hpp"
#include "transfer/download_end.hpp"
#include "transfer/ftp_error.hpp"
#include "transfer/ftp_reply.hpp"
#include "transfer/socket.hpp"
#include "transfer/tls.hpp"

namespace vmr {

// How every session is opened and run, whichever server it talks to.
struct FtpsSessionSettings {
    int ftp_timeout = 600;    // seconds, for each wait on the server
    std::string ftp_ca_file;  // empty: the system's trust store
    // The download's data connection over TLS too (PBSZ 0 and PROT P after the login), for
    // servers that refuse a plain one.
    bool ftp_protect_data = false;
    // The download's average rate at most, in bytes a second; 0: no limit.
    std::uint64_t download_rate_limit = 0;
    // Blocks of zeros in the template are left as holes in the file rather than written.
    bool sparse_download = true;
};

// Where the FTPS server is and how the tool talks to it.
struct FtpsSettings : FtpsSessionSettings {
    std::string ftp_server;
    int ftp_port = 10021;
    // Attempts in a row that bring no new byte after a cut the download rides out; 0: none.
    int download_retries = 10;
};

// What the probe before the download found on the server: SIZE's value, and the file's first bytes.
struct ProbedTemplate {
    std::uint64_t size = 0;
    std::string head;
};

// What the service says the file to download is: its MD5 (empty: unknown) and size in bytes.
struct ExpectedTemplate {
    std::string md5;
    std::optional<std::uint64_t> size;
};

// One logged-in FTP control connection protected by explicit TLS. Move-only; destroying it
// closes the connection without sending anything.
class FtpsSession {
public:
    FtpsSession(FtpsSession&&) noexcept = default;
    FtpsSession& operator=(FtpsSession&&) noexcept = default;
    FtpsSession(const FtpsSession&) = delete;
    FtpsSession& operator=(const FtpsSession&) = delete;
    ~FtpsSession() = default;

    // Each throws FtpError; see the reply classes each one accepts.
    std::string SendCommand(std::string_view text);            // class 1, 2 or 3
    std::string SendCompletionCommand(std::string_view text);  // class 2 only
    std::string ReadCompletionReply();                         // class 2 only, sends nothing
    // Sends QUIT, wants class 2, and closes the connection whatever happens.
    void Quit();

    // One reply of any class, sending nothing: the retrieval reads with it the reply that follows
    // a 2xx to RETR.
    std::string read_reply();
    // Sends a command and reads no reply: for ABOR, whose replies depend on how far the transfer
    // had got, for the caller to read one by one.
    void send_without_reply(std::string_view text) { send_line(text); }

    // Has the server protect every later data connection with TLS (PBSZ 0, PROT P).
    void ProtectData();
    // Runs the client handshake on a data connection to this session's server: verified as the
    // control connection was, and resuming its TLS session, as servers that check that the data
    // connection comes from the same client demand.
    TlsStream SecureDataConnection(int fd);

    // Closes the control connection without sending anything, before the session is destroyed.
    void close();

    // The control connection's peer: the download opens its data connection there.
    const sockaddr_storage& peer_address() const { return peer_; }
    int address_family() const { return peer_.ss_family; }
    int timeout_seconds() const { return timeout_; }

private:
    friend class MyFTP;
    FtpsSession(std::string server, int port, int timeout, std::string ca_file);

    // The phases of ConnectFTP; each throws FtpError.
    void connect();
    void secure();
    void log_in(const std::string& login_name, const std::string& login_password);

    void send_line(std::string_view text);

    std::string server_;
    int port_ = 0;
    int timeout_ = 600;
    std::string ca_file_;
    Socket socket_;
    std::optional<TlsContext> tls_context_;  // kept for the data connections' handshakes
    std::optional<TlsStream> tls_;  // set once AUTH TLS succeeded; every byte then passes through it
    sockaddr_storage peer_{};
    FtpReplyReader replies_;
};

// Groups the FTP operations. Holds no connection of its own: each call names the server it talks
// to, and every session it opens is run as `settings` say.
class MyFTP {
public:
    // Prints "make a object".
    MyFTP(LineOutput& console, const FtpsSessionSettings& settings, Clock* clock = nullptr);

    // A logged-in session, or the failure text "Connect Failed" or "Login Faild" (the cause has
    // gone to standard error). No failure leaves it in any other way.
    Result<FtpsSession> ConnectFTP(const std::string& remote_ip, int remote_port, const std::string& login_name,
                                   const std::string& login_password);

    // Why ConnectFTP gave no session: its failure text and the cause, which tells whether a later
    // session may fare better.
    struct SessionRefusal {
        std::string failure;  // "Connect Failed" or "Login Faild"
        FtpError cause;
    };
    // ConnectFTP, with the cause of a failure kept.
    std::expected<FtpsSession, SessionRefusal> OpenSession(const std::string& remote_ip, int remote_port,
                                                           const std::string& login_name,
                                                           const std::string& login_password);

    // Fetches remotePath's name part into localPath, continuing what is there. The expected MD5 is
    // recorded in the partial-download mark: a marked file of the same name that was started for
    // another MD5, or that failed its checksum, is fetched anew from byte 0. With an expected size,
    // a SIZE of any other value is refused before anything is written. Fails only when its session
    // cannot be opened or logged in (the error line has been written, and the tool must end);
    // every later failure is the `transfer` of what it hands back.
    Result<DownloadEnd> Download(const std::string& remoteHost, int remotePort, const std::string& login_name,
                                 const std::string& login_password, const std::string& remotePath,
                                 const std::string& localPath, const ExpectedTemplate& expected);

    // Does what Download does up to its first bytes, in a session of its own: the login, SIZE (not
    // 0, and the expected size where there is one), the data connection (and its TLS with
    // ftp_protect_data), and a retrieval from byte 0 of which it keeps the first `head_bytes`
    // (all of a smaller file, which must then end where SIZE said), ending the rest with ABOR,
    // then QUIT. Returns SIZE's value and the head; the failure says what went wrong.
    Result<ProbedTemplate> ProbeDownload(const std::string& remoteHost, int remotePort, const std::string& login_name,
                                         const std::string& login_password, const std::string& remotePath,
                                         const ExpectedTemplate& expected, std::size_t head_bytes);

    // Ends a probe's session with QUIT, closing the connection whatever the answer; fails when
    // QUIT was answered badly, or not at all.
    static Result<> QuitProbe(FtpsSession& session);

    // Splits at the last "/": (directory part including the slash, name part).
    static std::pair<std::string, std::string> splitpath(const std::string& remotepath);

private:
    LineOutput& console_;
    FtpsSessionSettings settings_;
    Clock* clock_;  // the run's, for the download's rate limit; none: the system's
};

}  // namespace vmr
