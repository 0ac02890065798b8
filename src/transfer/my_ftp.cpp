// MyFTP, declared beside the session it makes: every operation of it, in one place.
#include "transfer/ftps_session.hpp"

#include <exception>
#include <utility>

#include "transfer/download.hpp"

namespace vmr {
namespace {

// Where the session's exceptions become a result, for each operation MyFTP hands up. Its steps
// throw FtpError for every failure they name; anything else the standard library may throw (no
// memory, no thread) is taken too, as a failure of the download rather than the end of a tool
// that may have taken the domain down.
template <typename Steps>
Result<> outcome_of(Steps&& steps) {
    try {
        std::forward<Steps>(steps)();
        return {};
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

MyFTP::MyFTP(LineOutput& console, const FtpsSessionSettings& settings, Clock* clock)
    : console_(console), settings_(settings), clock_(clock) {
    console_.plain("make a object");
}

Result<FtpsSession> MyFTP::ConnectFTP(const std::string& remote_ip, int remote_port, const std::string& login_name,
                                       const std::string& login_password) {
    FtpsSession session(remote_ip, remote_port, settings_.ftp_timeout, settings_.ftp_ca_file);
    if (auto connected = outcome_of([&] { session.connect(); }); !connected) {
        console_.error("Coonnect Failed - " + connected.error().message);
        return fail("Connect Failed");
    }
    console_.plain("Connect Success");
    if (auto logged_in = outcome_of([&] {
            session.secure();
            session.log_in(login_name, login_password);
        });
        !logged_in) {
        console_.error("Login Failed - " + logged_in.error().message);
        return fail("Login Faild");
    }
    console_.plain("login Success");
    console_.plain("retrun 1");
    return session;
}

Result<> MyFTP::QuitProbe(FtpsSession& session) {
    return outcome_of([&] { session.Quit(); });
}

Result<DownloadEnd> MyFTP::Download(const std::string& remoteHost, int remotePort, const std::string& login_name,
                                    const std::string& login_password, const std::string& remotePath,
                                    const std::string& localPath, const ExpectedTemplate& expected) {
    auto session = ConnectFTP(remoteHost, remotePort, login_name, login_password);
    if (!session) {
        console_.error(session.error().message);
        return std::unexpected(session.error());
    }
    TemplateFetch fetch(remotePath, expected, settings_.ftp_protect_data,
                        {settings_.sparse_download, settings_.download_rate_limit, clock_});
    Result<> transfer = outcome_of([&] { fetch.download(*session, localPath, console_); });
    // Without QUIT, and before the checksum is awaited: the server has nothing more to hear.
    session->close();
    return std::move(fetch).end(localPath, std::move(transfer));
}

Result<std::uint64_t> MyFTP::ProbeDownload(const std::string& remoteHost, int remotePort,
                                           const std::string& login_name, const std::string& login_password,
                                           const std::string& remotePath, const ExpectedTemplate& expected) {
    auto session = ConnectFTP(remoteHost, remotePort, login_name, login_password);
    if (!session) return std::unexpected(session.error());
    TemplateFetch fetch(remotePath, expected, settings_.ftp_protect_data);
    if (auto probed = outcome_of([&] { fetch.probe(*session); }); !probed) return std::unexpected(probed.error());
    // What the probe was for is proven by now: a bad end only gets a warning.
    if (auto quit = QuitProbe(*session); !quit) console_.error("QUIT failed: " + quit.error().message);
    return fetch.announced_size();
}

std::pair<std::string, std::string> MyFTP::splitpath(const std::string& remotepath) {
    const size_t slash = remotepath.rfind('/');
    if (slash == std::string::npos) return {"", remotepath};
    return {remotepath.substr(0, slash + 1), remotepath.substr(slash + 1)};
}

}  // namespace vmr
