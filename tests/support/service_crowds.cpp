#include "support/service_crowds.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <latch>
#include <memory>
#include <utility>

#include "support/service_daemon.hpp"
#include "support/test_ca.hpp"

namespace vmr::test {
namespace {

// The crowd's deliberate pace between its requests: waits `total` in short steps, so that a crowd
// ends soon after it is told to.
void pause_unless_done(std::chrono::milliseconds total, const std::atomic<bool>& done) {
    // A total of 120 ms is slept as 50, 50 and 20, and a total of zero returns at once.
    for (auto left = total; left.count() > 0 && !done; left -= std::chrono::milliseconds(50))
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
}

// Both kinds of failure, an exception and a handshake that returns false, come back as null, which
// callers take as an empty place to be tried again.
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

// Each line of extra_headers must bring its own CR LF, because the text goes in directly before
// Content-Type. An empty authorization leaves the header out altogether.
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
    // The threads hold this latch by reference, which works because they use it only up to their
    // count_down and the constructor stays here until all of them have done that.
    std::latch in_place(kThreads);
    for (size_t t = 0; t < kThreads; ++t)
        loops_.emplace_back([this, t, pause, &in_place] {
            // Thread t takes the places t, t + 8, t + 16 and so on: of 160 connections, thread 3
            // has 3, 11, up to 155. No place belongs to two threads and the vector never changes
            // size, so clients_ needs no lock.
            for (size_t i = t; i < clients_.size() && !done_; i += kThreads) open(i);
            in_place.count_down();
            while (!done_) {
                // The crowd is slow on purpose: each connection asks again only after the pause.
                pause_unless_done(pause.count() ? pause : std::chrono::milliseconds(100), done_);
                for (size_t i = t; i < clients_.size() && !done_; i += kThreads) {
                    // Order matters here: an empty place is opened without being touched, then the
                    // replies are drained, and the payload is written again only if there is a
                    // pause. With a pause of zero the round still comes every 100 ms, just to
                    // drain replies and replace closed connections.
                    if (!clients_[i] || !clients_[i]->drop_received() || (pause.count() && !clients_[i]->send(payload_)))
                        open(i);
                }
            }
        });
    in_place.wait();
}

// The threads use the members through this, so they have to be joined before any member is
// destroyed.
HeldCrowd::~HeldCrowd() {
    done_ = true;
    for (auto& loop : loops_) loop.join();
}

// A failed attempt leaves the place null for the next round. The connection counts as opened once
// its handshake is done, even if the first write then fails. The index fixes the source address:
// with the default shape, place 85 gives 10 + 85 / 40 = 12, so 127.0.0.12.
void HeldCrowd::open(std::size_t index) {
    clients_[index] = connect_tls(port_, shape_.source(static_cast<int>(index)));
    if (!clients_[index]) return;
    ++opened_;
    if (!clients_[index]->send(payload_)) clients_[index].reset();
}

GuessingCrowd::GuessingCrowd(int port, CrowdShape shape, std::size_t password_length, int threads) {
    // The password is a run of the letter w, so its length can be chosen freely while it never
    // equals kPassword.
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
                // All of this thread's requests are written before any reply is read, so that they
                // are under way at the service together. Each connection has one request
                // outstanding at most.
                for (auto& [index, client] : mine) {
                    if (!client) client = connect_tls(port, shape.source(index));
                    if (client && !client->send(request)) client.reset();
                }
                // The exchange makes each thread count down once, after its first round of writes.
                // The constructor therefore returns when the first guesses have been tried,
                // without waiting for their answers.
                if (std::exchange(first_round, false)) in_place.count_down();
                for (auto& [index, client] : mine) {
                    // Once done_ is set the remaining replies are skipped, so the destructor waits
                    // for no more than the one read each thread is already in.
                    if (!client || done_) continue;
                    // The service makes these peers wait up to 8 s after their first failures.
                    const std::string reply = client->receive_reply(10000);
                    if (!reply.empty()) ++answered_;
                    if (reply.starts_with("HTTP/1.1 401")) ++refused_;
                    if (reply.starts_with("HTTP/1.1 429") || reply.starts_with("HTTP/1.1 503")) ++held_off_;
                    // No reply, or one that announces the close, empties the place, and the next
                    // round connects again from the same address.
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

HandshakeFlood::HandshakeFlood(int port, CrowdShape shape) {
    loop_ = std::thread([this, port, shape] {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
        SSL_CTX_load_verify_locations(context.get(), test_ca().ca_pem.c_str(), nullptr);
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        struct Attempt {
            int fd = -1;
            SSL* ssl = nullptr;
        };
        std::vector<Attempt> attempts(static_cast<size_t>(shape.connections()));
        const auto end = [](Attempt& attempt) {
            if (attempt.ssl) SSL_free(attempt.ssl);
            if (attempt.fd >= 0) ::close(attempt.fd);
            attempt = Attempt{};
        };
        const auto begin = [&](Attempt& attempt, int index) {
            attempt.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            ::inet_pton(AF_INET, shape.source(index).c_str(), &from.sin_addr);
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            to.sin_port = htons(static_cast<uint16_t>(port));
            if (::bind(attempt.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                (::connect(attempt.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS))
                return end(attempt);
            attempt.ssl = SSL_new(context.get());
            SSL_set_fd(attempt.ssl, attempt.fd);
            SSL_set1_host(attempt.ssl, "127.0.0.1");
            SSL_set_connect_state(attempt.ssl);
        };
        std::vector<pollfd> waits(attempts.size());
        while (!done_) {
            for (size_t i = 0; i < attempts.size(); ++i) {
                Attempt& attempt = attempts[i];
                if (!attempt.ssl) begin(attempt, static_cast<int>(i));
                waits[i] = pollfd{attempt.fd, 0, 0};
                if (!attempt.ssl) continue;
                const int done = SSL_do_handshake(attempt.ssl);
                const int why = SSL_get_error(attempt.ssl, done);
                if (done == 1) {
                    ++completed_;
                    end(attempt);
                } else if (why == SSL_ERROR_WANT_READ) {
                    waits[i].events = POLLIN;
                } else if (why == SSL_ERROR_WANT_WRITE || (why == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
                    waits[i].events = POLLOUT;
                } else {
                    ++cut_short_;
                    end(attempt);
                }
                if (!attempt.ssl) waits[i].fd = -1;
            }
            ::poll(waits.data(), waits.size(), 100);
        }
        for (auto& attempt : attempts) end(attempt);
    });
}

HandshakeFlood::~HandshakeFlood() {
    done_ = true;
    loop_.join();
}

}  // namespace vmr::test
