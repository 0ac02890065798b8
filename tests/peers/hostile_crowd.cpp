#include "peers/hostile_crowd.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vmr::test {

HostileCrowd::HostileCrowd(int port, int idle, int trickling, int first_address, int per_address) {
    int n = 0;
    const auto next_source = [&] { return "127.0.0." + std::to_string(first_address + n++ / per_address); };
    for (int i = 0; i < trickling; ++i) {
        tricklers_.emplace_back(port, next_source());
        if (!tricklers_.back().start_tls()) ++failed_handshakes_;
    }
    n = (n + per_address - 1) / per_address * per_address;  // idle peers on addresses of their own
    for (int i = 0; i < idle; ++i) idle_.emplace_back(port, next_source());
    trickle_ = std::thread([this] {
        static constexpr std::string_view kHead = "POST /check_md5 HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
        for (size_t at = 0; !done_; ++at) {
            const char byte = at < kHead.size() ? kHead[at] : 'a';
            for (auto& client : tricklers_) client.send(std::string_view(&byte, 1));
            // Deliberately slow: a byte a second, in short naps so that the end is not held up.
            for (int i = 0; i < 20 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

}  // namespace vmr::test
