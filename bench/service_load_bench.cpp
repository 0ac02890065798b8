// Times authenticated requests to the service while it holds idle and trickling connections, and
// reports its peak resident memory. Loopback only; every count and the time are bounded.
//   service_load_bench [SERVICE-PROGRAM] [IDLE] [TRICKLING] [REQUESTS]
// Defaults: this build's service, 1000 idle, 200 trickling, 20 requests.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/hostile_crowd.hpp"
#include "support/raw_tls_client.hpp"
#include "support/service_daemon.hpp"

using namespace vmr::test;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const std::string program = argc > 1 && *argv[1] ? argv[1] : VMR_BINARY_DIR "/vm-reimage-service";
    const int idle = std::clamp(argc > 2 ? std::stoi(argv[2]) : 1000, 0, 2000);
    const int trickling = std::clamp(argc > 3 ? std::stoi(argv[3]) : 200, 0, 500);
    const int requests = std::clamp(argc > 4 ? std::stoi(argv[4]) : 20, 1, 200);
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);

    ServiceDaemon service;
    service.use_program(program);
    service.start();
    write_file(service.templates_dir() + "/t.img", "template");
    const std::string body = "{\"file_name\": \"t.img\"}";
    const std::string request = "POST /check_md5 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
                                base64(std::string(ServiceDaemon::kUser) + ":" + ServiceDaemon::kPassword) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
    const long rss_before = resident_kib(service.pid());
    RssWatch rss(service.pid());
    HostileCrowd crowd(service.port(), idle, trickling, 10);
    std::vector<double> times;
    int failed = 0;
    // Each request is given up after 60 s, so a stalled service ends the run too.
    for (int i = 0; i < requests; ++i) {
        const auto started = Clock::now();
        RawTlsClient client(service.port());
        const bool answered = client.start_tls() && client.send(request) && !client.receive_reply(60000).empty();
        failed += !answered;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%s: %d idle, %d trickling (%d handshakes failed); %d requests: median %.1f ms, worst %.1f ms, "
                "%d unanswered; RSS %ld KiB before, peak %ld KiB\n",
                program.c_str(), idle, trickling, crowd.failed_handshakes(), requests, times[times.size() / 2],
                times.back(), failed, rss_before, rss.peak());
    service.stop(SIGTERM);
    return 0;
}
