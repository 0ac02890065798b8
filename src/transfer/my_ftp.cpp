// MyFTP, declared beside the session it makes: every operation of it, in one place.
#include "transfer/ftps_session.hpp"

#include <stdexcept>

#include "transfer/data_connection.hpp"
#include "transfer/download.hpp"
#include "transfer/ftp_retrieval.hpp"

namespace vmr {

MyFTP::MyFTP(LineOutput& console, const FtpsSettings& settings) : console_(console), settings_(settings) {
    console_.plain("make a object");
}

// Connecting and logging in have separate try blocks so that the console tells which stage failed.
// The exception's text goes to the console only; the returned failure carries just the fixed
// phrase.
Result<FtpsSession> MyFTP::ConnectFTP(const std::string& remote_ip, int remote_port, const std::string& login_name,
                                       const std::string& login_password) {
    FtpsSession session(remote_ip, remote_port, settings_.ftp_timeout, settings_.ftp_ca_file);
    try {
        session.connect();
    } catch (const std::exception& e) {
        console_.error(std::string("Coonnect Failed - ") + e.what());
        return fail("Connect Failed");
    }
    console_.plain("Connect Success");
    try {
        // Must precede log_in: the name and password are handed over only once secure() has
        // returned without throwing.
        session.secure();
        session.log_in(login_name, login_password);
    } catch (const std::exception& e) {
        console_.error(std::string("Login Failed - ") + e.what());
        return fail("Login Faild");
    }
    console_.plain("login Success");
    console_.plain("retrun 1");
    return session;
}

// Reports a failed QUIT and swallows the exception, so a probe that has already succeeded still
// returns its size.
void MyFTP::QuitProbe(FtpsSession& session) {
    try {
        session.Quit();
    } catch (const std::exception& e) {
        console_.error(std::string("QUIT failed: ") + e.what());
    }
}

// The failure's kind separates a session that never came about from a transfer that broke off.
// `checksum` and `announced_size` are the caller's variables, passed on to fetch_template; the
// success value itself is empty.
std::expected<void, DownloadFailure> MyFTP::Download(const std::string& remoteHost, int remotePort,
                                                     const std::string& login_name, const std::string& login_password,
                                                     const std::string& remotePath, const std::string& localPath,
                                                     const ExpectedTemplate& expected,
                                                     std::optional<TrailingMd5>& checksum,
                                                     std::uint64_t& announced_size) {
    auto session = ConnectFTP(remoteHost, remotePort, login_name, login_password);
    if (!session) {
        // Follows the line ConnectFTP has already printed: a refused login shows "Login Failed -
        // ..." with the detail, then "Login Faild". Transfer errors below are returned without
        // being printed here.
        console_.error(session.error().message);
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::no_session, session.error().message});
    }
    // Every way out of here closes the control connection without QUIT, by the session's destructor.
    try {
        // The same setting is passed to fetch_template, so the session and the transfer agree on
        // whether data is protected.
        if (settings_.ftp_protect_data) session->ProtectData();
        fetch_template(*session, remotePath, localPath, expected, settings_.ftp_protect_data, checksum, announced_size,
                       console_);
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::transfer, e.what()});
    }
}

// Tests that the template could be downloaded without fetching its contents: the size is asked for
// and compared, then a retrieval is opened at the very end of the file. Errors after login are
// returned, not printed.
Result<std::uint64_t> MyFTP::ProbeDownload(const std::string& remoteHost, int remotePort,
                                           const std::string& login_name, const std::string& login_password,
                                           const std::string& remotePath, const ExpectedTemplate& expected) {
    auto session = ConnectFTP(remoteHost, remotePort, login_name, login_password);
    if (!session) return std::unexpected(session.error());
    try {
        if (settings_.ftp_protect_data) session->ProtectData();
        // Only the last component is asked for: "/images/a.img" gives "a.img" for both the size
        // and the retrieval.
        const std::string name = splitpath(remotePath).second;
        const std::uint64_t remote_size = request_size(*session, name);
        // Refused even when no expected size is known, in which case any other size passes the
        // next test.
        if (remote_size == 0) throw std::runtime_error("SIZE " + name + " announced 0 bytes");
        if (expected.size && remote_size != *expected.size)
            throw std::runtime_error("SIZE announced " + std::to_string(remote_size) + " bytes, the template has " +
                                     std::to_string(*expected.size));
        // From the file's end: the server must open and end a transfer of nothing.
        DataConnection data = start_retrieval(*session, name, remote_size, settings_.ftp_protect_data);
        char surplus;
        // One byte of room is enough, since only a return of 0 is accepted.
        if (data.receive(&surplus, 1, session->timeout_seconds()) != 0)
            throw std::runtime_error("the server sent data past the end of the file");
        // If this throws, QUIT is skipped and the probe fails, whereas a failure of QUIT alone
        // leaves the result standing.
        end_retrieval(*session, data, settings_.ftp_protect_data);
        QuitProbe(*session);
        return remote_size;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The directory keeps its slash, so the two halves joined give the input back: "/images/a.img"
// splits into "/images/" and "a.img". Without a slash the directory is empty; with a trailing one
// the name is.
std::pair<std::string, std::string> MyFTP::splitpath(const std::string& remotepath) {
    const size_t slash = remotepath.rfind('/');
    if (slash == std::string::npos) return {"", remotepath};
    return {remotepath.substr(0, slash + 1), remotepath.substr(slash + 1)};
}

}  // namespace vmr
