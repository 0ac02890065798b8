// MyFTP, declared beside the session it makes: every operation of it, in one place.
#include "transfer/ftps_session.hpp"

#include <exception>
#include <optional>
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
    if (auto failure = caught(std::forward<Steps>(steps))) return fail(failure->what());
    return {};
}

}  // namespace

MyFTP::MyFTP(LineOutput& console, const FtpsSessionSettings& settings, Clock* clock)
    : console_(console), settings_(settings), clock_(clock) {
    console_.plain("make a object");
}

Result<FtpsSession> MyFTP::ConnectFTP(const std::string& remote_ip, int remote_port, const std::string& login_name,
                                       const std::string& login_password) {
    auto session = OpenSession(remote_ip, remote_port, login_name, login_password);
    if (!session) return fail(session.error().failure);
    return *std::move(session);
}

std::expected<FtpsSession, MyFTP::SessionRefusal> MyFTP::OpenSession(const std::string& remote_ip, int remote_port,
                                                                     const std::string& login_name,
                                                                     const std::string& login_password) {
    FtpsSession session(remote_ip, remote_port, settings_.ftp_timeout, settings_.ftp_ca_file);
    if (auto connected = caught([&] { session.connect(); })) {
        console_.error("Coonnect Failed - " + std::string(connected->what()));
        return std::unexpected(SessionRefusal{"Connect Failed", *std::move(connected)});
    }
    console_.plain("Connect Success");
    if (auto logged_in = caught([&] {
            session.secure();
            session.log_in(login_name, login_password);
        })) {
        console_.error("Login Failed - " + std::string(logged_in->what()));
        return std::unexpected(SessionRefusal{"Login Faild", *std::move(logged_in)});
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
    // One attempt: it never waits, and paces on the clock it was given, if any.
    SystemClock unused;
    return download_in_attempts(*this, console_,
                                {remoteHost, remotePort, settings_.ftp_protect_data, 0,
                                 {settings_.sparse_download, settings_.download_rate_limit, clock_}},
                                unused, login_name, login_password, remotePath, localPath, expected);
}

Result<ProbedTemplate> MyFTP::ProbeDownload(const std::string& remoteHost, int remotePort,
                                            const std::string& login_name, const std::string& login_password,
                                            const std::string& remotePath, const ExpectedTemplate& expected,
                                            std::size_t head_bytes) {
    auto session = ConnectFTP(remoteHost, remotePort, login_name, login_password);
    if (!session) return std::unexpected(session.error());
    TemplateFetch fetch(remotePath, expected, settings_.ftp_protect_data);
    std::string head;
    if (auto probed = outcome_of([&] { head = fetch.probe(*session, head_bytes); }); !probed)
        return std::unexpected(probed.error());
    // What the probe was for is proven by now: a bad end only gets a warning.
    if (auto quit = QuitProbe(*session); !quit) console_.error("QUIT failed: " + quit.error().message);
    return ProbedTemplate{fetch.announced_size(), std::move(head)};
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
