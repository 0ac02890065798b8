#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "run/console.hpp"
#include "run/settings.hpp"
#include "transfer/ftp_error.hpp"
#include "transfer/ftp_reply.hpp"
#include "transfer/socket.hpp"
#include "transfer/tls.hpp"

namespace vmr {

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
    // One reply of any class. Download also reads with it the reply that follows a 2xx to RETR.
    std::string read_reply();
    void close();

    std::string server_;
    int port_ = 0;
    int timeout_ = 600;
    std::string ca_file_;
    Socket socket_;
    std::optional<TlsStream> tls_;  // set once AUTH TLS succeeded; every byte then passes through it
    sockaddr_storage peer_{};
    FtpReplyReader replies_;
};

// Groups the FTP operations. Holds no connection of its own.
class MyFTP {
public:
    // Prints "make a object".
    MyFTP(Console& console, const RunSettings& settings);

    struct ConnectResult {
        int status = 0;                      // 1: logged in
        std::optional<FtpsSession> session;  // set when status is 1
        std::string failure;                 // "Connect Failed" or "Login Faild" otherwise
    };
    ConnectResult ConnectFTP(const std::string& remote_ip = "", int remote_port = 21,
                             const std::string& login_name = "", const std::string& login_password = "");

    // Fetches remotePath's name part into localPath, continuing what is there. Throws ToolExit{1}
    // when its session cannot be opened, FtpError (or another std::exception) on every other failure.
    void Download(const std::string& remoteHost, int remotePort, const std::string& login_name,
                  const std::string& login_password, const std::string& remotePath, const std::string& localPath);

    // Splits at the last "/": (directory part including the slash, name part).
    static std::pair<std::string, std::string> splitpath(const std::string& remotepath);

private:
    Console& console_;
    const RunSettings& settings_;
};

}  // namespace vmr
