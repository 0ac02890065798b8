#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vmr::test {

class ScriptedFtps;

struct ScriptedFtpsOptions {
    bool ipv6 = false;      // listen on ::1 instead of 127.0.0.1
    std::string cert_file;  // empty: the test CA's certificate for localhost
    std::string key_file;
};

// One control connection as a script sees it. Every call is made on the server's thread.
class ScriptedConnection {
public:
    ScriptedConnection(ScriptedFtps& server, int fd);
    ~ScriptedConnection();
    ScriptedConnection(const ScriptedConnection&) = delete;
    ScriptedConnection& operator=(const ScriptedConnection&) = delete;

    // Raw bytes to the client, through TLS once start_tls() succeeded.
    void send(std::string_view bytes);
    // One reply line with CR LF after it.
    void reply(std::string_view line);
    // The server side of the TLS handshake with the server's certificate. False when it failed
    // (for example, the client refused the certificate); the connection is then closed.
    bool start_tls();
    // Whether the client has sent anything (or closed) within `seconds`, without reading it.
    bool client_spoke(double seconds = 0);
    // Waits until the client sends something or closes, or the seconds run out: a stalled server.
    void idle(double seconds) { client_spoke(seconds); }
    // Closes the control connection at once.
    void drop();
    bool closed() const { return fd_ < 0; }
    // The server name that the client's TLS hello carried, empty when none.
    const std::string& server_name() const { return server_name_; }

    // Passive data connections: a listener on the same loopback address, plain TCP.
    int listen_data();
    std::string pasv_reply(int port) const;  // "227 Entering Passive Mode (127,0,0,1,p1,p2)."
    std::string epsv_reply(int port) const;  // "229 Entering Extended Passive Mode (|||port|)."
    // Accepts the client's data connection, waiting up to 10 seconds. False when none came.
    bool accept_data();
    // The server side of a TLS handshake on the accepted data connection (PROT P), with this
    // certificate rather than the control connection's. False when it failed (the client refused
    // the certificate, say); the data connection is then closed. Data sent after it goes over TLS.
    bool start_data_tls(const std::string& cert_file, const std::string& key_file);
    void send_data(std::string_view bytes);
    void close_data();
    // Ends the transfer for the client (it reads the end of the data) but keeps the connection, so
    // that the script can see when the client closes its side.
    void end_data();
    // Whether the client has closed its side of the data connection within `seconds`.
    bool client_closed_data(double seconds = 0);

    // The default behaviour: AUTH TLS 234 and the handshake, USER 331, PASS 230, ACCT 230,
    // NOOP 200, QUIT 221 and close, anything else 502.
    void standard(const std::string& command);

    // The next command line without its CR LF; nothing when the client closed or went silent.
    std::optional<std::string> read_line();
    // Exactly `count` bytes (a request body, say); nothing when the client closed or went silent first.
    std::optional<std::string> read_bytes(size_t count);
    // Ends the data connection with a TCP reset instead of an orderly close.
    void reset_data();

private:
    // Reads what the client sent next into the buffer; false (and the connection dropped) at its end.
    bool fill();

    ScriptedFtps& server_;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string buffer_;
    std::string server_name_;
    int data_listener_ = -1;
    int data_ = -1;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> data_ctx_{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, void (*)(SSL*)> data_ssl_{nullptr, SSL_free};
};

// An FTPS server on loopback inside the test process, on a thread of its own. It serves one
// connection at a time, records every command line it receives, in order, and answers as the
// test's script says.
class ScriptedFtps {
public:
    using OnConnect = std::function<void(ScriptedConnection&)>;
    using OnCommand = std::function<void(ScriptedConnection&, const std::string& command)>;

    using Options = ScriptedFtpsOptions;

    static void greet(ScriptedConnection& c) { c.reply("220 scripted server ready"); }
    static void standard(ScriptedConnection& c, const std::string& command) { c.standard(command); }

    explicit ScriptedFtps(OnCommand on_command = standard, OnConnect on_connect = greet, Options options = {});
    ~ScriptedFtps();
    ScriptedFtps(const ScriptedFtps&) = delete;
    ScriptedFtps& operator=(const ScriptedFtps&) = delete;

    std::string host() const { return ipv6_ ? "::1" : "127.0.0.1"; }
    int port() const { return port_; }

    // Every command line received so far, without CR LF, over all connections in order.
    std::vector<std::string> commands() const;
    // The server name of each TLS handshake, in order ("" when the client sent none).
    std::vector<std::string> server_names() const;
    // Waits until `count` connections have ended on the server's side.
    bool wait_finished(int count = 1, double seconds = 10);

private:
    friend class ScriptedConnection;
    void serve();

    bool ipv6_;
    int port_ = 0;
    int listener_ = -1;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_;
    OnCommand on_command_;
    OnConnect on_connect_;
    std::atomic<bool> stop_{false};
    std::atomic<int> active_fd_{-1};
    mutable std::mutex mutex_;
    std::condition_variable finished_changed_;
    std::vector<std::string> commands_;
    std::vector<std::string> server_names_;
    int finished_ = 0;
    std::thread thread_;
};

}  // namespace vmr::test
