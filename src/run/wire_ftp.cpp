/*
 * Tries a login by opening an FTP session, which stays in probe_session_ until a second call ends
 * it.
 */
#include "run/real_operations.hpp"
#include "transfer/ftps_session.hpp"

namespace vmr {

std::optional<std::string> RealOperations::connect_probe(const std::string& user, const std::string& password) {
    MyFTP ftp(console_, settings_);
    auto result = ftp.ConnectFTP(settings_.ftp_server, settings_.ftp_port, user, password);
    // Both status 1 and a session are needed; otherwise an earlier probe_session_ stays as it was.
    if (result.status != 1 || !result.session) return result.failure;
    probe_session_ = std::move(result.session);
    return std::nullopt;
}

std::optional<std::string> RealOperations::quit_probe() {
    if (!probe_session_) return std::string("no FTP session to end");
    std::optional<std::string> failure;
    try {
        probe_session_->Quit();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Dropped even when Quit threw, so another quit_probe without a new connect reports that there
    // is no session.
    probe_session_.reset();
    return failure;
}

}  // namespace vmr
