#include "peers/service_crowds.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <list>
#include <memory>
#include <utility>

#include "peers/service_daemon.hpp"
#include "support/test_ca.hpp"

namespace vmr::test {
namespace {

// The crowd's deliberate pace between its requests: waits `total` in short steps, so that a crowd
// ends soon after it is told to.
void pause_unless_done(std::chrono::milliseconds total, const std::atomic<bool>& done) {
    for (auto left = total; left.count() > 0 && !done; left -= std::chrono::milliseconds(50))
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
}

std::unique_ptr<RawTlsClient> connect_tls(int port, const std::string& source) {
    try {
        auto client = std::make_unique<RawTlsClient>(port, source);
        if (client->start_tls()) return client;
    } catch (const std::exception&) {
        // Refused or reset at once: the crowd tries again on its next round.
    }
    return nullptr;
}

}  // namespace

std::string check_md5_request(const std::string& authorization, const std::string& body,
                              const std::string& extra_headers, bool keep_alive) {
    return "POST /check_md5 HTTP/1.1\r\nHost: localhost\r\n" +
           (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + extra_headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (keep_alive ? "" : "Connection: close\r\n") + "\r\n" + body;
}

HeldCrowd::HeldCrowd(int port, CrowdShape shape, std::string payload, std::chrono::milliseconds pause)
    : port_(port), shape_(shape), payload_(std::move(payload)), clients_(static_cast<size_t>(shape.connections())) {
    // Each of several threads keeps a share of the connections, so that a crowd of thousands is
    // opened, and opened again, as fast as the service lets handshakes start rather than at the
    // pace of one client's handshakes in a row. Everything is in place when the constructor returns.
    constexpr size_t kThreads = 8;
    std::latch in_place(kThreads);
    for (size_t t = 0; t < kThreads; ++t)
        loops_.emplace_back([this, t, pause, &in_place] {
            for (size_t i = t; i < clients_.size() && !done_; i += kThreads) open(i);
            in_place.count_down();
            while (!done_) {
                // The crowd is slow on purpose: each connection asks again only after the pause.
                pause_unless_done(pause.count() ? pause : std::chrono::milliseconds(100), done_);
                for (size_t i = t; i < clients_.size() && !done_; i += kThreads) {
                    if (!clients_[i] || !clients_[i]->drop_received() || (pause.count() && !clients_[i]->send(payload_)))
                        open(i);
                }
            }
        });
    in_place.wait();
}

HeldCrowd::~HeldCrowd() {
    done_ = true;
    for (auto& loop : loops_) loop.join();
}

void HeldCrowd::open(std::size_t index) {
    clients_[index] = connect_tls(port_, shape_.source(static_cast<int>(index)));
    if (!clients_[index]) return;
    ++opened_;
    if (!clients_[index]->send(payload_)) clients_[index].reset();
}

GuessingCrowd::GuessingCrowd(int port, CrowdShape shape, std::size_t password_length, int threads) {
    const std::string wrong =
        "Basic " + base64(std::string(ServiceDaemon::kUser) + ":" + std::string(password_length, 'w'));
    const std::string request = check_md5_request(wrong);
    std::latch in_place(threads);
    for (int t = 0; t < threads; ++t) {
        threads_.emplace_back([this, port, shape, request, t, threads, &in_place] {
            bool first_round = true;
            std::vector<std::pair<int, std::unique_ptr<RawTlsClient>>> mine;
            for (int i = t; i < shape.connections(); i += threads) mine.emplace_back(i, nullptr);
            while (!done_) {
                for (auto& [index, client] : mine) {
                    if (!client) client = connect_tls(port, shape.source(index));
                    if (client && !client->send(request)) client.reset();
                }
                if (std::exchange(first_round, false)) in_place.count_down();
                for (auto& [index, client] : mine) {
                    if (!client || done_) continue;
                    // The service makes these peers wait up to 8 s after their first failures.
                    const std::string reply = client->receive_reply(10000);
                    if (!reply.empty()) ++answered_;
                    if (reply.starts_with("HTTP/1.1 401")) ++refused_;
                    if (reply.starts_with("HTTP/1.1 429") || reply.starts_with("HTTP/1.1 503")) ++held_off_;
                    if (reply.empty() || reply.find("Connection: close") != std::string::npos) client.reset();
                }
            }
        });
    }
    in_place.wait();
}

GuessingCrowd::~GuessingCrowd() {
    done_ = true;
    for (auto& thread : threads_) thread.join();
}

// A client TLS connection driven without blocking, from a loopback source address of its own.
class NonBlockingTls {
public:
    NonBlockingTls(SSL_CTX* context, const std::string& source, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS))
            return;
        ssl_.reset(SSL_new(context));
        SSL_set_fd(ssl_.get(), fd_);
        SSL_set1_host(ssl_.get(), "127.0.0.1");
        SSL_set_connect_state(ssl_.get());
    }
    ~NonBlockingTls() {
        ssl_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    NonBlockingTls(const NonBlockingTls&) = delete;
    NonBlockingTls& operator=(const NonBlockingTls&) = delete;

    bool started() const { return static_cast<bool>(ssl_); }
    SSL* ssl() const { return ssl_.get(); }
    int fd() const { return fd_; }
    // What to wait for after an OpenSSL call returned `result`: POLLIN or POLLOUT, or 0 when the
    // connection has failed.
    short wait_after(int result) const {
        const int why = SSL_get_error(ssl_.get(), result);
        if (why == SSL_ERROR_WANT_READ) return POLLIN;
        if (why == SSL_ERROR_WANT_WRITE || (why == SSL_ERROR_SYSCALL && errno == EAGAIN)) return POLLOUT;
        return 0;
    }

private:
    int fd_ = -1;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
};

std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> verifying_client_context() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), test_ca().ca_pem.c_str(), nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

HandshakeFlood::HandshakeFlood(int port, CrowdShape shape) {
    loop_ = std::thread([this, port, shape] {
        const auto context = verifying_client_context();
        std::vector<std::unique_ptr<NonBlockingTls>> attempts(static_cast<size_t>(shape.connections()));
        std::vector<pollfd> waits(attempts.size());
        while (!done_) {
            for (size_t i = 0; i < attempts.size(); ++i) {
                auto& attempt = attempts[i];
                if (!attempt || !attempt->started())
                    attempt = std::make_unique<NonBlockingTls>(context.get(), shape.source(static_cast<int>(i)), port);
                waits[i] = pollfd{-1, 0, 0};
                if (!attempt->started()) continue;
                const int done = SSL_do_handshake(attempt->ssl());
                const short wait = done == 1 ? 0 : attempt->wait_after(done);
                if (done == 1) ++completed_;
                if (done != 1 && !wait) ++cut_short_;
                if (wait)
                    waits[i] = pollfd{attempt->fd(), wait, 0};
                else
                    attempt.reset();
            }
            ::poll(waits.data(), waits.size(), 100);
        }
    });
}

PacedGuessing::PacedGuessing(int port, CrowdShape shape, double per_second) {
    loop_ = std::thread([this, port, shape, per_second] {
        const auto context = verifying_client_context();
        const std::string wrong = "Basic " + base64(std::string(ServiceDaemon::kUser) + ":wrong");
        const std::string request = check_md5_request(wrong, "{\"file_name\": \"t.img\"}", "", false);
        struct Guess {
            std::unique_ptr<NonBlockingTls> tls;
            std::chrono::steady_clock::time_point given_up_at;
            bool sent = false;
            std::string reply;
        };
        std::list<Guess> guesses;
        const auto spacing = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1 / per_second));
        auto next = std::chrono::steady_clock::now();
        int turn = 0;
        std::vector<pollfd> waits;
        while (!done_) {
            const auto now = std::chrono::steady_clock::now();
            // The crowd's pace is its own, whatever the service answers: a guess on every tick.
            for (; next <= now && guesses.size() < kMostUnderWay; next += spacing) {
                ++started_;
                guesses.push_back(Guess{std::make_unique<NonBlockingTls>(context.get(), shape.source(turn++ % shape.connections()), port),
                                        now + std::chrono::seconds(20), false, {}});  // a guess the service never answers is given up
            }
            waits.clear();
            for (auto it = guesses.begin(); it != guesses.end();) {
                Guess& guess = *it;
                short wait = 0;
                bool over = !guess.tls->started() || now > guess.given_up_at;
                if (!over && !guess.sent) {
                    const int done = SSL_do_handshake(guess.tls->ssl());
                    if (done == 1) {
                        size_t written = 0;
                        guess.sent = SSL_write_ex(guess.tls->ssl(), request.data(), request.size(), &written) == 1;
                        over = !guess.sent;
                    } else {
                        wait = guess.tls->wait_after(done);
                        over = !wait;
                    }
                }
                while (!over && guess.sent && guess.reply.size() < 12) {
                    char buffer[4096];
                    size_t n = 0;
                    const int done = SSL_read_ex(guess.tls->ssl(), buffer, sizeof buffer, &n);
                    if (done == 1) {
                        guess.reply.append(buffer, n);
                        continue;
                    }
                    wait = guess.tls->wait_after(done);
                    over = !wait;
                    break;
                }
                if (guess.reply.size() >= 12) {
                    const std::string status = guess.reply.substr(9, 3);
                    if (status == "401") ++refused_;
                    if (status == "429" || status == "503") ++held_off_;
                    over = true;
                } else if (over) {
                    ++unanswered_;
                }
                if (over) {
                    it = guesses.erase(it);
                    continue;
                }
                waits.push_back(pollfd{guess.tls->fd(), wait, 0});
                ++it;
            }
            const auto until_next = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            ::poll(waits.data(), waits.size(), static_cast<int>(std::clamp<long long>(until_next.count(), 0, 100)));
        }
    });
}

PacedGuessing::~PacedGuessing() {
    done_ = true;
    loop_.join();
}

HandshakeFlood::~HandshakeFlood() {
    done_ = true;
    loop_.join();
}

}  // namespace vmr::test
