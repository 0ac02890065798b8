// The service's TLS stream against a real OpenSSL client on a loopback TCP connection with small
// socket buffers, both ends driven from this one thread: the paths a reply of less than a kilobyte
// never takes (a write that has to wait for the socket, a read beside it) and everything that may
// still happen to a stream after its connection ended.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/tls/tls_context.hpp"
#include "service/tls/tls_socket_stream.hpp"
#include "support/test_ca.hpp"

namespace vmr {
namespace {

using boost::asio::ip::tcp;
using service::TlsSocketStream;
using error_code = boost::system::error_code;

struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct FreeContext {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The smallest buffers Linux allows: a write of a few tens of kilobytes fills them.
constexpr int kSmallBuffer = 4096;
// Far more than both ends' buffers hold together, and more than one TLS record.
constexpr std::size_t kLarge = 256 * 1024;

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

// A non-blocking OpenSSL client on its own descriptor.
struct Client {
    int fd = -1;
    std::unique_ptr<SSL, FreeSsl> ssl;
    std::string received;
    bool ended = false;  // its reads came to an end of any kind

    ~Client() {
        ssl.reset();
        if (fd >= 0) ::close(fd);
    }
    // Reads whatever TLS data has come, without waiting.
    void read_available() {
        char buffer[16384];
        for (;;) {
            const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const int why = SSL_get_error(ssl.get(), n);
            if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) ended = true;
            ERR_clear_error();
            return;
        }
    }
    // The bytes that have arrived on the socket itself, TLS or not, without waiting.
    std::string raw_available() const {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, static_cast<std::size_t>(n));
        return got;
    }
};

class TlsSocketStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        service::ServiceSettings settings;
        settings.cert_file = test::test_ca().server_pem;
        settings.key_file = test::test_ca().server_key;
        auto made = service::make_tls_context(settings);
        ASSERT_TRUE(made) << made.error().message;
        server_tls_.emplace(std::move(*made));
        client_tls_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_load_verify_locations(client_tls_.get(), test::test_ca().ca_pem.c_str(), nullptr);
        SSL_CTX_set_verify(client_tls_.get(), SSL_VERIFY_PEER, nullptr);
    }

    // A new TCP connection: its client end, and its server end with a small send buffer.
    // `client` may have its socket already.
    tcp::socket connect(Client& client) {
        if (client.fd < 0) client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(acceptor_.local_endpoint().port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
        tcp::socket server = acceptor_.accept();
        ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
        client.ssl.reset(SSL_new(client_tls_.get()));
        SSL_set_fd(client.ssl.get(), client.fd);
        SSL_set1_host(client.ssl.get(), "127.0.0.1");
        SSL_set_connect_state(client.ssl.get());
        ::fcntl(client.fd, F_SETFL, O_NONBLOCK);
        return server;
    }

    // The server's stream on a new connection, with its handshake done.
    TlsSocketStream& open_stream(Client& client) {
        tcp::socket server = connect(client);
        stream_descriptor_ = server.native_handle();
        stream_.emplace(std::move(server), server_tls_->native_handle());
        std::optional<error_code> handshake;
        stream_->async_handshake([&](error_code ec) { handshake = ec; });
        bool client_done = false;
        EXPECT_TRUE(pump([&] { return handshake && client_done; },
                         [&] { client_done = client_done || SSL_do_handshake(client.ssl.get()) == 1; }));
        EXPECT_EQ(handshake.value_or(boost::asio::error::timed_out), error_code());
        return *stream_;
    }

    // Runs the server's handlers and `client` in turn until `done` holds. The limit only keeps a
    // broken test from hanging; the test waits on the two ends' own progress.
    bool pump(const std::function<bool()>& done, const std::function<void()>& client = {}) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            settle();
            if (client) client();
            if (done()) break;
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Runs every server handler that can run now, without waiting.
    void settle() {
        io_.restart();
        while (io_.poll() > 0) io_.restart();
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    std::optional<boost::asio::ssl::context> server_tls_;
    std::unique_ptr<SSL_CTX, FreeContext> client_tls_;
    std::optional<TlsSocketStream> stream_;
    int stream_descriptor_ = -1;
};

TEST_F(TlsSocketStreamTest, AWriteLargerThanTheSocketTakesWaitsForItAndSendsEveryByte) {
    const std::string body = pattern(kLarge);
    const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<boost::asio::const_buffer> buffers;
        std::string expected;
    };
    const Case cases[] = {
        {"one buffer over a record's size", {boost::asio::buffer(body)}, body},
        {"a short header gathered with a long body", {boost::asio::buffer(header), boost::asio::buffer(body)},
         header + body},
    };
    for (const auto& c : cases) {
        Client client;
        TlsSocketStream& stream = open_stream(client);
        std::optional<error_code> written;
        std::size_t bytes = 0;
        boost::asio::async_write(stream, c.buffers, [&](error_code ec, std::size_t n) {
            written = ec;
            bytes = n;
        });
        settle();
        EXPECT_FALSE(written) << c.what << ": the socket cannot take it all before the client reads";
        ASSERT_TRUE(pump([&] { return written.has_value() && client.received.size() >= c.expected.size(); },
                         [&] { client.read_available(); }))
            << c.what;
        EXPECT_EQ(*written, error_code()) << c.what;
        EXPECT_EQ(bytes, c.expected.size()) << c.what;
        EXPECT_TRUE(client.received == c.expected) << c.what << ": " << client.received.size() << " bytes came";
    }
}

TEST_F(TlsSocketStreamTest, AReadAndAWaitingWriteGoOnTogether) {
    Client client;
    TlsSocketStream& stream = open_stream(client);
    const std::string body = pattern(kLarge);
    std::optional<error_code> written, read;
    char piece[64];
    std::size_t read_bytes = 0;
    stream.async_read_some(boost::asio::buffer(piece), [&](error_code ec, std::size_t n) {
        read = ec;
        read_bytes = n;
    });
    boost::asio::async_write(stream, boost::asio::buffer(body), [&](error_code ec, std::size_t) { written = ec; });
    settle();
    ASSERT_FALSE(read);
    ASSERT_FALSE(written);

    ASSERT_EQ(SSL_write(client.ssl.get(), "ping", 4), 4);
    ASSERT_TRUE(pump([&] { return read && written && client.received.size() >= body.size(); },
                     [&] { client.read_available(); }));
    EXPECT_EQ(*read, error_code());
    EXPECT_EQ(std::string(piece, read_bytes), "ping");
    EXPECT_EQ(*written, error_code());
    EXPECT_TRUE(client.received == body);
}

// Linux hands the lowest free number to the next descriptor, so a stream that still reached its
// old number after its connection ended would read and write another client's connection.
TEST_F(TlsSocketStreamTest, NothingReachesTheConnectionThatGetsTheDescriptorNext) {
    struct Case {
        const char* what;
        std::function<void(Client&, TlsSocketStream&)> end;
    };
    const Case cases[] = {
        {"closed by the server", [](Client&, TlsSocketStream& stream) { stream.close(); }},
        {"closed while a read waits",
         [this](Client&, TlsSocketStream& stream) {
             std::optional<error_code> read;
             char piece[16];
             stream.async_read_some(boost::asio::buffer(piece), [&](error_code ec, std::size_t) { read = ec; });
             settle();
             ASSERT_FALSE(read);
             stream.close();
             settle();
             EXPECT_EQ(read.value_or(error_code()), boost::asio::error::operation_aborted);
         }},
        {"reset by the peer in the middle of a record",
         [this](Client& client, TlsSocketStream& stream) {
             std::optional<error_code> read;
             char piece[16];
             stream.async_read_some(boost::asio::buffer(piece), [&](error_code ec, std::size_t) { read = ec; });
             // An application data record's header promising 64 bytes, and 10 of them.
             const std::string part = std::string("\x17\x03\x03\x00\x40", 5) + std::string(10, 'x');
             ASSERT_EQ(::send(client.fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
             const linger reset{1, 0};
             ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
             client.ssl.reset();
             ::close(client.fd);
             // Its number stays taken, so that the stream's is the lowest free one if it was freed.
             client.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
             ASSERT_TRUE(pump([&] { return read.has_value(); }));
             EXPECT_NE(*read, error_code());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client first;
        TlsSocketStream& stream = open_stream(first);
        Client next;
        next.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // before the stream's number is free
        c.end(first, stream);
        if (HasFatalFailure()) return;
        tcp::socket next_server = connect(next);
        ASSERT_EQ(next_server.native_handle(), stream_descriptor_) << "the test needs the old number reused";
        ASSERT_EQ(::send(next.fd, "hello", 5, MSG_NOSIGNAL), 5);

        std::vector<error_code> outcomes(4);
        std::vector<bool> ended(4, false);
        char piece[16];
        stream.async_write_some(boost::asio::buffer("x", 1), [&](error_code ec, std::size_t) {
            outcomes[0] = ec;
            ended[0] = true;
        });
        stream.async_shutdown([&](error_code ec) {
            outcomes[1] = ec;
            ended[1] = true;
        });
        stream.async_read_some(boost::asio::buffer(piece), [&](error_code ec, std::size_t) {
            outcomes[2] = ec;
            ended[2] = true;
        });
        stream.async_handshake([&](error_code ec) {
            outcomes[3] = ec;
            ended[3] = true;
        });
        settle();
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(ended[i]) << "operation " << i << " did not end at once";
            EXPECT_NE(outcomes[i], error_code()) << "operation " << i << " succeeded";
        }
        EXPECT_EQ(next.raw_available(), "") << "bytes reached the next connection";
        char got[16];
        EXPECT_EQ(::recv(next_server.native_handle(), got, sizeof got, MSG_DONTWAIT), 5)
            << "what the next client sent was taken";
        stream_.reset();
    }
}

TEST_F(TlsSocketStreamTest, APeerThatKeepsSendingKeyUpdatesIsCutOff) {
    Client client;
    TlsSocketStream& stream = open_stream(client);
    // Each asks for a key update back; all of them are on their way before the server reads.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(SSL_key_update(client.ssl.get(), SSL_KEY_UPDATE_REQUESTED), 1);
        ASSERT_EQ(SSL_do_handshake(client.ssl.get()), 1);
    }
    std::optional<error_code> read;
    char piece[16];
    stream.async_read_some(boost::asio::buffer(piece), [&](error_code ec, std::size_t) { read = ec; });
    ASSERT_TRUE(pump([&] { return read.has_value(); }));
    EXPECT_EQ(*read, boost::system::errc::protocol_error);
    EXPECT_TRUE(stream.refused_post_handshake_traffic());
    EXPECT_EQ(stream.post_handshake_messages(), TlsSocketStream::kMostPostHandshakeMessages + 1);
    EXPECT_FALSE(stream.is_open());
}

TEST_F(TlsSocketStreamTest, AFewKeyUpdatesAreAnswered) {
    Client client;
    TlsSocketStream& stream = open_stream(client);
    for (int i = 0; i < TlsSocketStream::kMostPostHandshakeMessages; ++i) {
        ASSERT_EQ(SSL_key_update(client.ssl.get(), SSL_KEY_UPDATE_REQUESTED), 1);
        ASSERT_EQ(SSL_do_handshake(client.ssl.get()), 1);
    }
    ASSERT_EQ(SSL_write(client.ssl.get(), "ping", 4), 4);
    std::optional<error_code> read;
    char piece[16];
    std::size_t bytes = 0;
    stream.async_read_some(boost::asio::buffer(piece), [&](error_code ec, std::size_t n) {
        read = ec;
        bytes = n;
    });
    ASSERT_TRUE(pump([&] { return read.has_value(); }));
    EXPECT_EQ(*read, error_code());
    EXPECT_EQ(std::string(piece, bytes), "ping");
    std::optional<error_code> written;
    stream.async_write_some(boost::asio::buffer("pong", 4), [&](error_code ec, std::size_t) { written = ec; });
    ASSERT_TRUE(pump([&] { return written && client.received == "pong"; }, [&] { client.read_available(); }));
}

}  // namespace
}  // namespace vmr
