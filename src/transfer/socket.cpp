/*
 * Opens non-blocking TCP connections and moves bytes over them. Both ways of connecting, by host
 * name and by a known peer's address, end in connect_address. Sending and receiving try the system
 * call first and turn to wait_for when the kernel has no room or no data. The time-out bounds a
 * single wait, not the whole operation: a long send that keeps moving may take far longer.
 */
#include "transfer/socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/error_text.hpp"
#include "transfer/ftp_error.hpp"

namespace vmr {
namespace {

// "connect to 127.0.0.1 port 10021", so that a failure says which of several addresses it was.
std::string describe(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    return std::string("connect to ") + text + " port " + std::to_string(port);
}

// One non-blocking connect attempt bounded by the time-out; the socket stays non-blocking.
Socket connect_address(const sockaddr* address, socklen_t length, int timeout_seconds) {
    // Built before the system calls, so that formatting the address cannot overwrite the errno
    // they leave.
    const std::string what = describe(address);
    Socket socket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!socket) throw FtpError(errno_text(what, errno));
    if (::connect(socket.fd(), address, length) != 0) {
        if (errno != EINPROGRESS) throw FtpError(errno_text(what, errno), true);
        wait_for(socket.fd(), POLLOUT, timeout_seconds, what.c_str());
        // Writable only says that the attempt has ended. SO_ERROR tells how: 0 for a connection,
        // otherwise the errno of the failure.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) throw FtpError(errno_text(what, error), true);
    }
    return socket;
}

}  // namespace

void wait_for(int fd, short events, int timeout_seconds, const char* what) {
    pollfd pfd{fd, events, 0};
    // poll takes milliseconds in an int: above 2147483 seconds the product would overflow, so the
    // wait is capped at INT_MAX. Zero seconds makes poll look once and return.
    const int timeout_ms = timeout_seconds > INT_MAX / 1000 ? INT_MAX : timeout_seconds * 1000;
    for (;;) {
        const int ready = ::poll(&pfd, 1, timeout_ms);
        // Also true for an error or a hang-up, which poll reports unasked; the caller's next call
        // on the descriptor then meets it.
        if (ready > 0) return;
        if (ready == 0)
            throw FtpError(std::string(what) + ": timed out after " + std::to_string(timeout_seconds) + " seconds", true);
        if (errno != EINTR) throw FtpError(errno_text(what, errno), true);
    }
}

void Socket::send_without_delay() {
    const int on = 1;
    if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        throw FtpError(errno_text("cannot set TCP_NODELAY", errno));
}

// The time-out goes to each address in turn, so two silent addresses at 30 seconds take about 60
// before this throws.
Socket Socket::connect_host(const std::string& host, int port, int timeout_seconds) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it drops every address of a family that only loopback carries, so a
    // server on ::1 or "localhost" would not resolve on a host without outside addresses.
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) throw FtpError("cannot resolve " + host + ": " + ::gai_strerror(status));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

    // Every address's failure goes into the message: the operator may need the one that was meant.
    std::string errors;
    for (addrinfo* a = list.get(); a; a = a->ai_next) {
        try {
            return connect_address(a->ai_addr, a->ai_addrlen, timeout_seconds);
        } catch (const FtpError& e) {
            errors += (errors.empty() ? "" : "; ") + std::string(e.what());
        }
    }
    throw FtpError(errors.empty() ? "no address for " + host : errors);
}

Socket Socket::connect_peer(const sockaddr_storage& peer, int port, int timeout_seconds) {
    // Only the port is replaced in the copy, so an IPv6 scope id survives, which a link-local peer
    // needs.
    sockaddr_storage address = peer;
    socklen_t length = 0;
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        // An all-zero address ends here, which is what peer_address returns when getpeername
        // fails.
        throw FtpError("data connection: unknown address family");
    }
    return connect_address(reinterpret_cast<const sockaddr*>(&address), length, timeout_seconds);
}

void Socket::send_all(const void* data, size_t size, int timeout_seconds) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t sent = ::send(fd(), bytes, size, MSG_NOSIGNAL);
        if (sent > 0) {
            // The kernel may take a part: of 100000 bytes with 60000 taken, the next round sends
            // the last 40000.
            bytes += sent;
            size -= static_cast<size_t>(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(fd(), POLLOUT, timeout_seconds, "send");
        } else if (errno != EINTR) {
            throw FtpError(errno_text("send", errno), true);
        }
    }
}

// Gives what is there, up to size, without filling the buffer. A size of 0 would also return 0 and
// look like a closed connection.
size_t Socket::receive(void* buffer, size_t size, int timeout_seconds) {
    for (;;) {
        const ssize_t got = ::recv(fd(), buffer, size, 0);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_for(fd(), POLLIN, timeout_seconds, "receive");
        else if (errno != EINTR)
            throw FtpError(errno_text("receive", errno), true);
    }
}

sockaddr_storage Socket::peer_address() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getpeername(fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

}  // namespace vmr
