// The service under crowds of hostile clients while a host asks it on fresh connections; reports
// how the host was answered and the service's peak resident memory. Loopback only; every count
// and the time are bounded.
//   service_load_bench [SERVICE-PROGRAM] [IDLE] [TRICKLING] [REQUESTS]
//     IDLE TCP connections that send nothing and TRICKLING TLS connections that send a header
//     byte a second, then REQUESTS timed requests one after another.
//     Defaults: this build's service, 1000 idle, 200 trickling, 20 requests.
//   service_load_bench [SERVICE-PROGRAM] CROWD [REQUESTS]
//     CROWD is one of held-cheap, held-limits, held-pipelined, held-hosts (64 addresses x 64
//     kept-alive TLS connections sending a cheap request every 3 s, requests at the header and
//     body limits every 3 s, 300 pipelined requests once, or a request with the right password
//     every 3 s: 4096 connections that fill the table), guessing (200 addresses x 10 connections with wrong
//     511-byte passwords), guessing-spread (250 addresses x 16 connections with wrong 11-byte
//     passwords) or handshakes (1000 handshakes under way at any time). The host asks once a
//     second, REQUESTS times (default 35). Besides the host's timings it prints what the crowd
//     got: the connections held at the end, the refused logins a second, or the handshakes.
//   service_load_bench [SERVICE-PROGRAM] strangers|strangers-outside [REQUESTS] [WARM-UP]
//     250 addresses (127.0.1.0 on) guess at 100 a second, each guess on a fresh TLS connection,
//     while a host that has not logged in since the service started asks once a second from
//     127.0.0.1, REQUESTS times (default 60), after the crowd has run WARM-UP seconds (default
//     0); "strangers-outside" sets the allow-list to the host's network alone.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "peers/hostile_crowd.hpp"
#include "peers/raw_tls_client.hpp"
#include "peers/service_crowds.hpp"
#include "peers/service_daemon.hpp"
#include "support/process_usage.hpp"

using namespace vmr::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Timings {
    std::vector<double> ms;
    int unanswered = 0;
    int within_a_second = 0;
};

// One request for the template on a fresh connection from 127.0.0.1; each is given up after 60 s,
// so a stalled service ends the run too.
void ask(int port, const std::string& request, Timings& timings) {
    const auto started = Clock::now();
    bool answered = false;
    try {
        RawTlsClient client(port);
        answered = client.start_tls() && client.send(request) && !client.receive_reply(60000).empty();
    } catch (const std::exception&) {
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    timings.ms.push_back(ms);
    timings.unanswered += !answered;
    timings.within_a_second += answered && ms < 1000;
}

// The host that asks without having logged in since the service started: how many of its requests
// were answered with a success within 2 s, and the worst of those times.
void print_stranger_host(int requests, const std::vector<std::pair<int, double>>& asked) {
    int answered = 0;
    double worst = 0;
    for (const auto& [status, ms] : asked)
        if (status / 100 == 2 && ms < 2000) {
            ++answered;
            worst = std::max(worst, ms);
        }
    std::printf("host: %d of %d answered with a success within 2 s, worst %.1f ms; statuses:", answered, requests, worst);
    for (const auto& [status, ms] : asked) std::printf(" %d", status);
    std::printf("\n");
}

void print(const std::string& what, Timings& timings, long rss_before, long rss_peak) {
    std::sort(timings.ms.begin(), timings.ms.end());
    std::printf("%s; %zu requests: median %.1f ms, worst %.1f ms, %d within 1 s, %d unanswered; "
                "RSS %ld KiB before, peak %ld KiB\n",
                what.c_str(), timings.ms.size(), timings.ms[timings.ms.size() / 2], timings.ms.back(),
                timings.within_a_second, timings.unanswered, rss_before, rss_peak);
}

using Crowd = std::variant<std::monostate, std::unique_ptr<HeldCrowd>, std::unique_ptr<GuessingCrowd>,
                           std::unique_ptr<HandshakeFlood>>;

Crowd start_crowd(const std::string& name, int port) {
    using std::chrono::milliseconds;
    constexpr CrowdShape kHeld{10, 64, 64};
    if (name == "held-cheap")
        return std::make_unique<HeldCrowd>(port, kHeld, check_md5_request(""), milliseconds(3000));
    if (name == "held-limits")
        return std::make_unique<HeldCrowd>(port, kHeld,
                                           check_md5_request("", "{}" + std::string(8000, ' '),
                                                             "X-Fill: " + std::string(7000, 'a') + "\r\n"),
                                           milliseconds(3000));
    if (name == "held-hosts") {
        const std::string known = "Basic " + base64(std::string(ServiceDaemon::kUser) + ":" + ServiceDaemon::kPassword);
        return std::make_unique<HeldCrowd>(port, kHeld, check_md5_request(known), milliseconds(3000));
    }
    if (name == "held-pipelined") {
        std::string pipelined;
        for (int i = 0; i < 300; ++i) pipelined += check_md5_request("");
        return std::make_unique<HeldCrowd>(port, kHeld, pipelined, milliseconds(0));
    }
    if (name == "guessing") return std::make_unique<GuessingCrowd>(port, CrowdShape{10, 200, 10}, 511, 8);
    if (name == "guessing-spread") return std::make_unique<GuessingCrowd>(port, CrowdShape{10, 250, 16}, 11, 8);
    if (name == "handshakes") return std::make_unique<HandshakeFlood>(port, CrowdShape{10, 20, 50});
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 && *argv[1] ? argv[1] : VMR_BINARY_DIR "/vm-reimage-service";
    const std::string second = argc > 2 ? argv[2] : "";
    const bool crowd_named = !second.empty() && !std::isdigit(static_cast<unsigned char>(second[0]));
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
    ::setrlimit(RLIMIT_NOFILE, &files);

    ServiceDaemon service;
    service.use_program(program);
    if (second == "strangers-outside") service.add_setting("allowed_networks = [\"127.0.0.1/32\"]");
    service.start();
    write_file(service.templates_dir() + "/t.img", "template");
    const std::string request = check_md5_request(
        "Basic " + base64(std::string(ServiceDaemon::kUser) + ":" + ServiceDaemon::kPassword),
        "{\"file_name\": \"t.img\"}", "", false);
    const long rss_before = resident_kib(service.pid());
    Timings timings;

    if (second == "strangers" || second == "strangers-outside") {
        const int requests = std::clamp(argc > 3 ? std::stoi(argv[3]) : 60, 1, 300);
        const int warm_up = std::clamp(argc > 4 ? std::stoi(argv[4]) : 0, 0, 120);
        PacedGuessing crowd(service.port(), CrowdShape{256, 250, 1}, 100);
        std::this_thread::sleep_for(std::chrono::seconds(warm_up));  // the crowd's head start, as asked
        const auto started = Clock::now();
        const double processor_before = processor_seconds(service.pid());
        const int refused_before = crowd.refused(), held_off_before = crowd.held_off(), started_before = crowd.started();
        std::vector<std::pair<int, double>> asked;
        for (int i = 0; i < requests; ++i) {
            const auto next = Clock::now() + std::chrono::seconds(1);
            const auto sent = Clock::now();
            int status = 0;
            try {
                RawTlsClient client(service.port());
                if (client.start_tls() && client.send(request)) {
                    const std::string reply = client.receive_reply(60000);
                    if (reply.starts_with("HTTP/1.1 ")) status = std::stoi(reply.substr(9, 3));
                }
            } catch (const std::exception&) {
            }
            asked.emplace_back(status, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            std::this_thread::sleep_until(next);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        print_stranger_host(requests, asked);
        std::printf("crowd: %.1f guesses a second started, %.1f refused logins (401) a second, %.1f held off unchecked "
                    "(429, 503) a second, %d closed without a status in all; the service used %.0f %% of a processor\n",
                    (crowd.started() - started_before) / seconds, (crowd.refused() - refused_before) / seconds,
                    (crowd.held_off() - held_off_before) / seconds, crowd.unanswered(),
                    100 * (processor_seconds(service.pid()) - processor_before) / seconds);
    } else if (crowd_named) {
        const int requests = std::clamp(argc > 3 ? std::stoi(argv[3]) : 35, 1, 300);
        ask(service.port(), request, timings);  // the host has asked before the crowd came
        timings = {};
        RssWatch rss(service.pid());
        Crowd crowd = start_crowd(second, service.port());
        if (std::holds_alternative<std::monostate>(crowd)) {
            std::fprintf(stderr, "unknown crowd %s\n", second.c_str());
            return 2;
        }
        const auto started = Clock::now();
        const double processor_before = processor_seconds(service.pid());
        int most_open = 0;
        for (int i = 0; i < requests; ++i) {
            const auto next = Clock::now() + std::chrono::seconds(1);
            ask(service.port(), request, timings);
            most_open = std::max(most_open, open_descriptors(service.pid()));
            std::this_thread::sleep_until(next);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double processor = processor_seconds(service.pid()) - processor_before;
        print(program + ": " + second, timings, rss_before, rss.peak());
        std::printf("the service used %.0f %% of a processor while the host asked\n", 100 * processor / seconds);
        if (auto* flood = std::get_if<std::unique_ptr<HandshakeFlood>>(&crowd))
            std::printf("handshakes: %.0f completed a second, %.0f cut short a second\n", (*flood)->completed() / seconds,
                        (*flood)->cut_short() / seconds);
        if (auto* guessing = std::get_if<std::unique_ptr<GuessingCrowd>>(&crowd))
            std::printf("refused logins (401): %.1f a second; held off unchecked (429, 503): %.1f a second\n",
                        (*guessing)->refused() / seconds, (*guessing)->held_off() / seconds);
        if (std::holds_alternative<std::unique_ptr<HeldCrowd>>(crowd))
            std::printf("descriptors open in the service, at most: %d\n", most_open);
    } else {
        const int idle = std::clamp(argc > 2 ? std::stoi(argv[2]) : 1000, 0, 2000);
        const int trickling = std::clamp(argc > 3 ? std::stoi(argv[3]) : 200, 0, 500);
        const int requests = std::clamp(argc > 4 ? std::stoi(argv[4]) : 20, 1, 200);
        RssWatch rss(service.pid());
        HostileCrowd crowd(service.port(), idle, trickling, 10);
        for (int i = 0; i < requests; ++i) ask(service.port(), request, timings);
        print(program + ": " + std::to_string(idle) + " idle, " + std::to_string(trickling) + " trickling (" +
                  std::to_string(crowd.failed_handshakes()) + " handshakes failed)",
              timings, rss_before, rss.peak());
    }
    service.stop(SIGTERM);
    return 0;
}
