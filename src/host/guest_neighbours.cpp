#include "host/guest_neighbours.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/locale_text.hpp"
#include "base/utf8.hpp"
#include "base/visible_text.hpp"
#include "host/domain_description.hpp"
#include "host/process.hpp"

namespace vmr {
namespace {

bool same_mac(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Ranges of different length are unequal, so an address never matches a mere prefix of
    // another.
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// An entry in either state is the administrator's, not something the guest said.
bool set_by_hand(const nlohmann::json& states) {
    // Without a readable list of states the entry counts as learned, and so may be removed.
    if (!states.is_array()) return false;
    return std::ranges::any_of(states, [](const nlohmann::json& state) {
        return state.is_string() && (state == "PERMANENT" || state == "NOARP");
    });
}

// `ip -j` writes an interface's name byte for byte, and a name may hold any byte but a blank, a
// slash and a colon: a raw ESC is no JSON, a raw 0xff no UTF-8, and the whole listing would be
// unreadable for one such interface. Each byte that JSON or UTF-8 refuses is read as a code point
// of the last private-use block (U+10FF00 plus the byte) and turned back into that byte in the
// texts taken out; a real code point of that block is carried byte by byte the same way, so
// every name comes back exactly as the kernel holds it.
constexpr char32_t kCarriedByte = 0x10FF00;

std::string readable_as_json(std::string_view listing) {
    std::string text;
    text.reserve(listing.size());
    for_each_character(listing, [&](const Utf8Character& c) {
        const bool refused_in_json = c.code_point < 0x20 && c.code_point != '\t' && c.code_point != '\n' && c.code_point != '\r';
        if (c.valid && !refused_in_json && c.code_point < kCarriedByte) {
            text.append(c.bytes);
            return;
        }
        for (const unsigned char byte : c.bytes) append_utf8(text, kCarriedByte + byte);
    });
    return text;
}

std::string carried_bytes_restored(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for_each_character(text, [&](const Utf8Character& c) {
        if (c.valid && c.code_point >= kCarriedByte)
            bytes.push_back(static_cast<char>(c.code_point - kCarriedByte));
        else
            bytes.append(c.bytes);
    });
    return bytes;
}

std::string text_member(const nlohmann::json& entry, const char* name) {
    const auto found = entry.find(name);
    return found != entry.end() && found->is_string() ? carried_bytes_restored(found->get<std::string>()) : std::string();
}

// What `ip` said when it failed: its standard error, or how it ended.
std::string failure_of(const ProgramRun& run) {
    // Decoded before it is escaped: the other way round, characters of a locale that is not UTF-8
    // would be escaped as invalid bytes.
    if (!run.err.empty()) return visible_controls(from_locale_encoding(run.err));
    if (run.signal) return "ip: killed by signal " + std::to_string(*run.signal);
    return "ip: exit status " + std::to_string(run.exit_status.value_or(-1));
}

Result<std::vector<NeighbourEntry>> list_learned_entries(const std::vector<std::string>& macs,
                                                         std::chrono::milliseconds time_limit) {
    const auto run = run_program({"ip", "-4", "-j", "neigh", "show"}, time_limit, /*capture_stderr=*/true);
    if (!run) return fail("无法读取 ARP 表：" + visible_controls(run.error().message));
    if (!run->succeeded()) return fail("无法读取 ARP 表：" + failure_of(*run));
    auto entries = learned_entries_of(run->out, macs);
    if (!entries) return fail("无法读取 ARP 表：" + entries.error().message);
    return entries;
}

std::string describe(const NeighbourEntry& entry) {
    return visible_controls(entry.address) + "（" + visible_controls(entry.device) + "，MAC 地址 " +
           visible_controls(entry.lladdr) + "）";
}

}  // namespace

Result<std::vector<std::string>> find_interface_macs(std::string_view description) {
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(description.data(), description.size());
    if (!parsed) return fail(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
    std::vector<std::string> macs;
    for (const pugi::xml_node devices : document.document_element().children("devices")) {
        for (const pugi::xml_node interface : devices.children("interface")) {
            const pugi::xml_attribute address = interface.child("mac").attribute("address");
            // An interface without a MAC address adds nothing, and repeated addresses are kept;
            // the list is only tested for membership, where a repeat changes nothing.
            if (address) macs.emplace_back(address.value());
        }
    }
    return macs;
}

Result<std::vector<NeighbourEntry>> learned_entries_of(std::string_view listing, const std::vector<std::string>& macs) {
    const auto table = nlohmann::json::parse(readable_as_json(listing), nullptr, /*allow_exceptions=*/false);
    if (table.is_discarded() || !table.is_array()) return fail("ip 的输出不是 JSON 数组");
    std::vector<NeighbourEntry> learned;
    for (const auto& entry : table) {
        if (!entry.is_object()) continue;
        NeighbourEntry neighbour{text_member(entry, "dst"), text_member(entry, "dev"), text_member(entry, "lladdr")};
        // Without an address or device there is nothing `ip neigh del` could name.
        if (neighbour.address.empty() || neighbour.device.empty() || neighbour.lladdr.empty()) continue;
        if (entry.contains("state") && set_by_hand(entry["state"])) continue;
        if (std::ranges::none_of(macs, [&](const std::string& mac) { return same_mac(mac, neighbour.lladdr); }))
            continue;
        learned.push_back(std::move(neighbour));
    }
    return learned;
}

Result<> forget_guest_neighbours(const std::string& vm_name, const std::string& hypervisor_uri,
                                 std::chrono::milliseconds time_limit, LineOutput& console) {
    const auto description = read_domain_description(vm_name, hypervisor_uri);
    if (!description) return std::unexpected(description.error());
    const auto macs = find_interface_macs(*description);
    if (!macs) return fail("无法解析虚拟机 " + vm_name + " 的描述：" + macs.error().message);
    if (macs->empty()) return {};

    const auto learned = list_learned_entries(*macs, time_limit);
    if (!learned) return std::unexpected(learned.error());
    std::string last_refusal;
    for (const auto& entry : *learned) {
        const auto removed = run_program({"ip", "-4", "neigh", "del", entry.address, "dev", entry.device},
                                         time_limit, /*capture_stderr=*/true);
        if (removed && removed->succeeded()) {
            console.plain("已从 ARP 表中删除旧条目：" + describe(entry));
        } else {
            last_refusal = removed ? failure_of(*removed) : visible_controls(removed.error().message);
        }
    }
    // The table as it is now is the answer: an entry that went away by itself in between is as
    // good as removed.
    const auto left = list_learned_entries(*macs, time_limit);
    if (!left) return std::unexpected(left.error());
    if (!left->empty())
        return fail("无法从 ARP 表中删除旧条目：" + describe(left->front()) +
                    (last_refusal.empty() ? "" : "：" + last_refusal));
    return {};
}

}  // namespace vmr
