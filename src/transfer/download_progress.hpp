#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vmr {

// The line printed after each block: 30 backspaces, a blank, "download process:" and the share of
// the remote size present, with two decimals and a decimal point whatever the locale. It passes
// 100.00% when the server sends more than it announced.
std::string progress_line(std::uint64_t local_total, std::uint64_t remote_size);

// A transfer's average rate since it began, on the clock that paces it.
class ReceivedRate {
public:
    explicit ReceivedRate(double began) : began_(began) {}
    void received(std::uint64_t bytes, double now) {
        bytes_ += bytes;
        now_ = now;
    }
    // Bytes a second; none before any time has passed.
    std::optional<double> bytes_per_second() const {
        if (!(now_ > began_)) return std::nullopt;
        return static_cast<double>(bytes_) / (now_ - began_);
    }

private:
    double began_;
    double now_ = 0;
    std::uint64_t bytes_ = 0;
};

// The same line with the rate after it when the download is held to a rate: a blank and the rate
// with two decimals in MiB/s, or in KiB/s below 1 MiB/s ("... process:45.00% 20.00 MiB/s").
std::string progress_line(std::uint64_t local_total, std::uint64_t remote_size, const ReceivedRate& rate);

}  // namespace vmr
