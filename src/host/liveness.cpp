#include "host/liveness.hpp"

#include <algorithm>
#include <exception>

#include "base/locale_text.hpp"
#include "host/process.hpp"

namespace vmr {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (true) {
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        if (pos == line.size()) return fields;
        const size_t start = pos;
        while (pos < line.size() && !is_blank(line[pos])) ++pos;
        fields.push_back(line.substr(start, pos - start));
    }
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

std::vector<std::string> parse_domiflist(std::string_view table) {
    constexpr size_t kHeadingLines = 2;  // column names, then the rule under them
    constexpr size_t kMacField = 4;
    std::vector<std::string> macs;
    const std::string_view text = trim_blanks(table);
    size_t line_number = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (line_number++ >= kHeadingLines) {
            const auto fields = split_fields(text.substr(start, end - start));
            if (fields.size() > kMacField) macs.emplace_back(fields[kMacField]);
        }
        start = end + 1;
    }
    return macs;
}

namespace {

// `arp -n` writes an entry's flags right after its hardware address, and M marks one that an
// administrator made permanent: it stays in the table whether the guest lives or not.
bool permanent_entry_of(std::string_view line, std::string_view lower_mac) {
    const auto fields = split_fields(line);
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
        if (ascii_lower(fields[i]).find(lower_mac) == std::string::npos) continue;
        return fields[i + 1].find('M') != std::string_view::npos;
    }
    return false;
}

}  // namespace

std::optional<std::string> find_first_listed(const std::vector<std::string>& mac_list, std::string_view arp_output) {
    const std::string haystack = ascii_lower(arp_output);
    for (const auto& mac : mac_list) {
        const std::string lower_mac = ascii_lower(mac);
        for (size_t at = haystack.find(lower_mac); at != std::string::npos; at = haystack.find(lower_mac, at + 1)) {
            const size_t line_break = haystack.rfind('\n', at);
            const size_t start = line_break == std::string::npos ? 0 : line_break + 1;
            const size_t end = std::min(haystack.find('\n', at), haystack.size());
            if (!permanent_entry_of(arp_output.substr(start, end - start), lower_mac)) return mac;
        }
    }
    return std::nullopt;
}

std::vector<std::string> get_vm_mac_addresses(const std::string& vm_name, const std::string& hypervisor_uri,
                                              std::chrono::milliseconds time_limit, LineOutput& console) {
    const std::string prefix = "Error executing command: ";
    try {
        // An empty URI means libvirt's default to virsh as it does to the library. The name is
        // the value of --domain, so that one beginning with "-" cannot be taken for an option.
        const auto run = run_program({"virsh", "-c", hypervisor_uri, "domiflist", "--domain", vm_name},
                                     time_limit, /*capture_stderr=*/true);
        if (!run) {
            console.plain(prefix + run.error().message);
            return {};
        }
        if (!run->succeeded()) {
            // Whole and untrimmed: virsh ends its message with line feeds of its own, which show
            // as empty lines after ours.
            console.plain(prefix + from_locale_encoding(run->err));
            return {};
        }
        return parse_domiflist(run->out);
    } catch (const std::exception& e) {  // out of memory for a runaway output, say
        console.plain(prefix + e.what());
        return {};
    }
}

std::optional<std::string> check_mac_in_arp(const std::vector<std::string>& mac_list,
                                            std::chrono::milliseconds time_limit, LineOutput& console) {
    try {
        // Its exit status does not matter: whatever it printed is searched. Its errors reach the
        // operator directly on our standard error.
        const auto run = run_program({"arp", "-n"}, time_limit);
        if (!run) {
            console.plain("发生错误: " + run.error().message);
            return std::nullopt;
        }
        return find_first_listed(mac_list, run->out);
    } catch (const std::exception& e) {
        console.plain(std::string("发生错误: ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> repeated_check_until_one_online(const std::vector<std::string>& mac_list, int attempts,
                                                           int interval, std::chrono::milliseconds time_limit,
                                                           LineOutput& console, Clock& clock) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        console.plain("\n第 " + std::to_string(attempt) + " 次检查：");
        if (auto online_mac = check_mac_in_arp(mac_list, time_limit, console)) {
            console.plain("MAC 地址 " + *online_mac + " 在 ARP 表中，网络通畅，立即退出！");
            return online_mac;
        }
        if (attempt < attempts) {
            console.plain("等待 " + std::to_string(interval) + " 秒后再试...");
            clock.sleep(interval);
        }
    }
    console.plain("所有尝试完成，没有找到在线的 MAC 地址");
    return std::nullopt;
}

}  // namespace vmr
