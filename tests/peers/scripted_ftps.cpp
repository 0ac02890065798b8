#include "peers/scripted_ftps.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_ca.hpp"

namespace vmr::test {
namespace {

// No wait of the scripted server may hang a test run for long.
constexpr int kSocketTimeoutSeconds = 15;

void set_timeouts(int fd) {
    const timeval limit{kSocketTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A listening socket on the loopback address of the family, on a port the kernel picks.
int listen_loopback(bool ipv6, int& port) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                      : reinterpret_cast<sockaddr_in&>(address).sin_port);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;  // the client has gone; the test's assertions tell the rest
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

std::string verb(const std::string& command) { return command.substr(0, command.find(' ')); }

}  // namespace

ScriptedConnection::ScriptedConnection(ScriptedFtps& server, int fd) : server_(server), fd_(fd) {}

ScriptedConnection::~ScriptedConnection() { drop(); }

void ScriptedConnection::send(std::string_view bytes) {
    if (fd_ < 0) return;
    if (ssl_) {
        size_t written = 0;
        if (!bytes.empty()) SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
    } else {
        send_all(fd_, bytes);
    }
}

void ScriptedConnection::reply(std::string_view line) {
    std::string text(line);
    text += "\r\n";
    send(text);
}

bool ScriptedConnection::start_tls() {
    if (fd_ < 0) return false;
    ssl_ = SSL_new(server_.ctx_.get());
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
        drop();
        return false;
    }
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    server_name_ = name ? name : "";
    std::lock_guard lock(server_.mutex_);
    server_.server_names_.push_back(server_name_);
    return true;
}

bool ScriptedConnection::client_spoke(double seconds) {
    if (fd_ < 0 || !buffer_.empty() || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) return true;
    } while (!server_.stop_ && std::chrono::steady_clock::now() < deadline);
    return false;
}

void ScriptedConnection::drop() {
    close_data();
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        server_.active_fd_ = -1;
        ::close(fd_);
        fd_ = -1;
    }
}

bool ScriptedConnection::fill() {
    if (fd_ < 0) return false;
    char chunk[4096];
    ssize_t got = 0;
    if (ssl_) {
        size_t n = 0;
        got = SSL_read_ex(ssl_, chunk, sizeof chunk, &n) == 1 ? static_cast<ssize_t>(n) : 0;
    } else {
        got = ::recv(fd_, chunk, sizeof chunk, 0);
    }
    if (got <= 0) {
        drop();
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
}

std::optional<std::string> ScriptedConnection::read_line() {
    for (;;) {
        const size_t end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        if (!fill()) return std::nullopt;
    }
}

std::optional<std::string> ScriptedConnection::read_bytes(size_t count) {
    while (buffer_.size() < count) {
        if (!fill()) return std::nullopt;
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
}

int ScriptedConnection::listen_data() {
    close_data();
    int port = 0;
    data_listener_ = listen_loopback(server_.ipv6_, port);
    return port;
}

std::string ScriptedConnection::pasv_reply(int port) const {
    return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) +
           ").";
}

std::string ScriptedConnection::epsv_reply(int port) const {
    return "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|).";
}

bool ScriptedConnection::accept_data() {
    if (data_listener_ < 0) return false;
    pollfd p{data_listener_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    data_ = ::accept4(data_listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (data_ >= 0) set_timeouts(data_);
    return data_ >= 0;
}

bool ScriptedConnection::start_data_tls(const std::string& cert_file, const std::string& key_file) {
    if (data_ < 0) return false;
    data_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!data_ctx_ || SSL_CTX_use_certificate_chain_file(data_ctx_.get(), cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(data_ctx_.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("scripted FTPS server: cannot load the data certificate " + cert_file);
    data_ssl_.reset(SSL_new(data_ctx_.get()));
    SSL_set_fd(data_ssl_.get(), data_);
    if (SSL_accept(data_ssl_.get()) != 1) {
        close_data();
        return false;
    }
    return true;
}

void ScriptedConnection::send_data(std::string_view bytes) {
    if (data_ < 0) return;
    if (!data_ssl_) {
        send_all(data_, bytes);
        return;
    }
    while (!bytes.empty()) {
        size_t written = 0;
        if (SSL_write_ex(data_ssl_.get(), bytes.data(), bytes.size(), &written) != 1) return;
        bytes.remove_prefix(written);
    }
}

void ScriptedConnection::reset_data() {
    if (data_ >= 0) {
        const linger abort_on_close{1, 0};
        ::setsockopt(data_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    close_data();
}

void ScriptedConnection::end_data() {
    if (data_ >= 0) ::shutdown(data_, SHUT_WR);
}

bool ScriptedConnection::client_closed_data(double seconds) {
    if (data_ < 0) return true;
    pollfd p{data_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    char byte = 0;
    return ::recv(data_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void ScriptedConnection::close_data() {
    if (data_ssl_) {
        SSL_shutdown(data_ssl_.get());
        data_ssl_.reset();
    }
    if (data_ >= 0) ::close(data_);
    if (data_listener_ >= 0) ::close(data_listener_);
    data_ = data_listener_ = -1;
}

void ScriptedConnection::standard(const std::string& command) {
    const std::string v = verb(command);
    if (command == "AUTH TLS") {
        reply("234 AUTH TLS OK.");
        start_tls();
    } else if (v == "USER") {
        reply("331 User OK. Password required");
    } else if (v == "PASS" || v == "ACCT") {
        reply("230 OK. Current directory is /");
    } else if (v == "NOOP") {
        reply("200 Zzz...");
    } else if (v == "QUIT") {
        reply("221 Logout.");
        drop();
    } else {
        reply("502 not in this script");
    }
}

ScriptedFtps::ScriptedFtps(OnCommand on_command, OnConnect on_connect, Options options)
    : ipv6_(options.ipv6),
      ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free),
      on_command_(std::move(on_command)),
      on_connect_(std::move(on_connect)) {
    // A client that goes away mid-write must give an error here, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string cert = options.cert_file.empty() ? test_ca().server_pem : options.cert_file;
    const std::string key = options.key_file.empty() ? test_ca().server_key : options.key_file;
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("scripted FTPS server: cannot load " + cert);
    listener_ = listen_loopback(ipv6_, port_);
    thread_ = std::thread([this] { serve(); });
}

ScriptedFtps::~ScriptedFtps() {
    stop_ = true;
    const int active = active_fd_.load();
    if (active >= 0) ::shutdown(active, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

void ScriptedFtps::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        set_timeouts(fd);
        active_fd_ = fd;
        {
            ScriptedConnection connection(*this, fd);
            try {
                on_connect_(connection);
                while (!connection.closed() && !stop_) {
                    auto line = connection.read_line();
                    if (!line) break;
                    {
                        std::lock_guard lock(mutex_);
                        commands_.push_back(*line);
                    }
                    on_command_(connection, *line);
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "scripted FTPS server: " << e.what();
            }
        }
        std::lock_guard lock(mutex_);
        ++finished_;
        finished_changed_.notify_all();
    }
}

std::vector<std::string> ScriptedFtps::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::string> ScriptedFtps::server_names() const {
    std::lock_guard lock(mutex_);
    return server_names_;
}

bool ScriptedFtps::wait_finished(int count, double seconds) {
    std::unique_lock lock(mutex_);
    return finished_changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finished_ >= count; });
}

}  // namespace vmr::test
