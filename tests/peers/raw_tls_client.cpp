#include "peers/raw_tls_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "base/file_descriptor.hpp"
#include "support/test_ca.hpp"

namespace vmr::test {

RawTlsClient::RawTlsClient(int port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        const std::string error = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect from " + source + ": " + error);
    }
}

RawTlsClient::~RawTlsClient() {
    ssl_.reset();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool RawTlsClient::start_tls(const TlsOptions& options) {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(context_.get(), test_ca().ca_pem.c_str(), nullptr);
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    if (options.max_version) SSL_CTX_set_max_proto_version(context_.get(), options.max_version);
    if (!options.tls12_ciphers.empty()) SSL_CTX_set_cipher_list(context_.get(), options.tls12_ciphers.c_str());
    // OpenSSL refuses TLS 1.1 and older at its default security level; a test offering them means it.
    if (options.max_version && options.max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(context_.get(), 0);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set1_host(ssl_.get(), "127.0.0.1");
    return SSL_connect(ssl_.get()) == 1;
}

bool RawTlsClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = ssl_ ? SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()))
                           : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string RawTlsClient::receive(size_t limit, int timeout_ms) {
    std::string got;
    char buffer[16384];
    while (got.size() < limit) {
        if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, timeout_ms) <= 0) break;
        }
        const int n = ssl_ ? SSL_read(ssl_.get(), buffer, sizeof buffer)
                           : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

std::string RawTlsClient::receive_reply(int timeout_ms) {
    std::string got;
    for (;;) {
        const size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const size_t at = got.find("Content-Length: ");
            const size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
            if (got.size() >= end + 4 + length) return got;
        }
        const std::string more = receive(1, timeout_ms);
        if (more.empty()) return got;
        got += more;
    }
}

bool RawTlsClient::closed_by_server(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        }
        const int n = ssl_ ? SSL_read(ssl_.get(), buffer, sizeof buffer)
                           : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
        if (n <= 0) return true;  // what was said before the end does not matter here
    }
}

bool RawTlsClient::drop_received() {
    char buffer[16384];
    for (;;) {
        if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0) return true;
        }
        const int n = ssl_ ? SSL_read(ssl_.get(), buffer, sizeof buffer)
                           : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
        if (n <= 0) return false;
    }
}

int RawTlsClient::send_key_updates(int count) {
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int sent = 0;
    const auto flood = [&] {
        char buffer[16384];
        for (; sent < count; ++sent) {
            // What comes back is read and dropped, so the server's replies never fill the socket
            // and hold up its reads of ours.
            int n;
            while ((n = SSL_read(ssl_.get(), buffer, sizeof buffer)) > 0) {}
            const int why = SSL_get_error(ssl_.get(), n);
            if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) return;
            if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) != 1) return;
            for (int done; (done = SSL_do_handshake(ssl_.get())) != 1;) {
                pollfd ready{fd_, POLLOUT, 0};
                // A server that stops reading for 5 s ends the flood instead of hanging the test.
                if (SSL_get_error(ssl_.get(), done) != SSL_ERROR_WANT_WRITE || ::poll(&ready, 1, 5000) <= 0) return;
            }
        }
    };
    flood();
    ERR_clear_error();
    ::fcntl(fd_, F_SETFL, flags);
    return sent;
}

std::optional<bool> RawTlsClient::server_end_sends_at_once(int server_pid) const {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return std::nullopt;
    // The server's descriptors, borrowed one at a time: its end is the one whose peer is this end.
    const FileDescriptor server(static_cast<int>(::syscall(SYS_pidfd_open, server_pid, 0)));
    if (!server) return std::nullopt;
    std::error_code gone;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(server_pid) + "/fd", gone)) {
        const int number = std::atoi(entry.path().filename().c_str());
        const FileDescriptor copy(static_cast<int>(::syscall(SYS_pidfd_getfd, server.get(), number, 0)));
        sockaddr_in peer{};
        length = sizeof peer;
        if (!copy || ::getpeername(copy.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr)
            continue;
        int on = 0;
        socklen_t size = sizeof on;
        if (::getsockopt(copy.get(), IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) return std::nullopt;
        return on != 0;
    }
    return std::nullopt;
}

}  // namespace vmr::test
