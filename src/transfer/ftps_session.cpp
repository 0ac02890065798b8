#include "transfer/ftps_session.hpp"

#include <poll.h>

#include <utility>

#include "base/wipe_on_exit.hpp"

namespace vmr {
namespace {

// How long an LF that completes the AUTH TLS reply is waited for.
constexpr int kLineFeedWaitMilliseconds = 1000;

}  // namespace

FtpsSession::FtpsSession(std::string server, int port, int timeout, std::string ca_file)
    : server_(std::move(server)), port_(port), timeout_(timeout), ca_file_(std::move(ca_file)) {}

void FtpsSession::close() {
    tls_.reset();
    tls_context_.reset();
    socket_.close();
}

void FtpsSession::send_line(std::string_view text) {
    if (!socket_) throw FtpError("the FTP session is closed");
    std::string wire = encode_command(text);
    // The line may carry the password: leave no copy of it behind in freed memory.
    const WipeOnExit wipe_wire(wire);
    if (tls_)
        tls_->write(wire.data(), wire.size(), timeout_);
    else
        socket_.send_all(wire.data(), wire.size(), timeout_);
}

std::string FtpsSession::read_reply() {
    if (!socket_) throw FtpError("the FTP session is closed");
    char buffer[4096];
    for (;;) {
        if (auto reply = replies_.next()) return *reply;
        const size_t got = tls_ ? tls_->read(buffer, sizeof buffer, timeout_)
                                : socket_.receive(buffer, sizeof buffer, timeout_);
        if (got == 0) throw FtpError("the server closed the connection while a reply was awaited", true);
        replies_.feed(std::string_view(buffer, got));
    }
}

std::string FtpsSession::SendCommand(std::string_view text) {
    send_line(text);
    std::string reply = read_reply();
    if (!reply_accepted(reply)) throw reply_refused(reply);
    return reply;
}

std::string FtpsSession::SendCompletionCommand(std::string_view text) {
    send_line(text);
    std::string reply = read_reply();
    if (reply_class(reply) != '2') throw reply_refused(reply);
    return reply;
}

std::string FtpsSession::ReadCompletionReply() {
    std::string reply = read_reply();
    if (reply_class(reply) != '2') throw reply_refused(reply);
    return reply;
}

void FtpsSession::Quit() {
    try {
        SendCompletionCommand("QUIT");
    } catch (...) {
        close();
        throw;
    }
    if (tls_) tls_->notify_close();
    close();
}

void FtpsSession::connect() {
    socket_ = Socket::connect_host(server_, port_, timeout_);
    // Commands and replies are small and each side waits for the other. With Nagle's algorithm
    // the first command after the handshake waited for the acknowledgement of the client's last
    // handshake message, which the server delays: 40 ms at every login.
    socket_.send_without_delay();
    peer_ = socket_.peer_address();
    const std::string greeting = read_reply();
    if (!reply_accepted(greeting)) throw reply_refused(greeting);
}

void FtpsSession::secure() {
    SendCompletionCommand("AUTH TLS");
    const auto injected = [] { return FtpError("the server sent data after its AUTH TLS reply, before the TLS handshake"); };
    // A reply whose CR and LF came in two segments: the LF belongs to the reply, not to TLS. A
    // server that ends lines with a lone CR sends nothing more, so the wait for it is short.
    if (replies_.line_feed_may_follow()) {
        pollfd ready{socket_.fd(), POLLIN, 0};
        if (::poll(&ready, 1, kLineFeedWaitMilliseconds) > 0) {
            char c = 0;
            if (socket_.receive(&c, 1, timeout_) != 1 || c != '\n') throw injected();
            replies_.line_feed_taken();
        }
    }
    // Anything the server sent after its reply came before the handshake, unprotected; taking
    // it for replies on the protected connection would let a third party inject them.
    if (replies_.has_pending()) throw injected();
    tls_context_.emplace(ca_file_);
    tls_ = TlsStream::connect(*tls_context_, socket_.fd(), server_, timeout_);
}

void FtpsSession::ProtectData() {
    SendCompletionCommand("PBSZ 0");
    SendCompletionCommand("PROT P");
}

TlsStream FtpsSession::SecureDataConnection(int fd) {
    if (!tls_ || !tls_context_) throw FtpError("the FTP session is not protected by TLS");
    // Taken now rather than at login: by now the replies read since then have brought in any
    // TLS 1.3 ticket, which is what makes the session resumable.
    const TlsSession control = tls_->session();
    return TlsStream::connect(*tls_context_, fd, server_, timeout_, control.get());
}

void FtpsSession::log_in(const std::string& login_name, const std::string& login_password) {
    const std::string user = login_name.empty() ? "anonymous" : login_name;
    std::string pass_line = "PASS ";
    const WipeOnExit wipe_pass_line(pass_line);
    pass_line.reserve(5 + login_password.size() + 10);  // one buffer, never reallocated
    pass_line += login_password;
    if (user == "anonymous" && (login_password.empty() || login_password == "-")) pass_line += "anonymous@";

    std::string reply = SendCommand("USER " + user);
    if (reply_class(reply) == '3') reply = SendCommand(pass_line);
    if (reply_class(reply) == '3') reply = SendCommand("ACCT ");
    if (reply_class(reply) != '2') throw reply_refused(reply);
}

}  // namespace vmr
