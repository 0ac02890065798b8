#include "service/admission/address_allow_list.hpp"

#include <algorithm>

#include "base/visible_text.hpp"

namespace vmr::service {

namespace ip = boost::asio::ip;

Result<AddressAllowList> AddressAllowList::parse(const std::vector<std::string>& networks) {
    AddressAllowList list;
    for (const std::string& text : networks) {
        const auto problem = [&](const std::string& what) {
            return fail("\"" + visible_controls(text) + "\" is " + what + " (an address, '/' and a prefix length: \"10.1.0.0/16\")");
        };
        boost::system::error_code ec;
        if (text.find(':') == std::string::npos) {
            const ip::network_v4 network = ip::make_network_v4(text, ec);
            if (ec) return problem("no IPv4 network");
            if (network != network.canonical()) return problem("not the start of its network");
            list.v4_.push_back(network);
        } else {
            // A peer's address never carries a zone, and an IPv4 peer is judged by its IPv4
            // address: such an entry would parse and then never match.
            if (text.find('%') != std::string::npos)
                return fail("\"" + visible_controls(text) + "\" names a zone, which no peer's address is matched with (leave it out: \"fe80::/64\")");
            const ip::network_v6 network = ip::make_network_v6(text, ec);
            if (ec) return problem("no IPv6 network");
            if (network != network.canonical()) return problem("not the start of its network");
            if (network.address().is_v4_mapped())
                return fail("\"" + visible_controls(text) + "\" is an IPv4-mapped network, and IPv4 peers are matched by their IPv4 address (write it as IPv4: \"10.0.0.0/8\")");
            list.v6_.push_back(network);
        }
    }
    return list;
}

bool AddressAllowList::admits(const ip::address& peer) const {
    if (empty()) return true;
    ip::address address = peer;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    if (address.is_v4())
        return std::ranges::any_of(v4_, [&](const ip::network_v4& network) {
            return ip::network_v4(address.to_v4(), network.prefix_length()).canonical() == network;
        });
    return std::ranges::any_of(v6_, [&](const ip::network_v6& network) {
        return ip::network_v6(address.to_v6(), network.prefix_length()).canonical() == network;
    });
}

}  // namespace vmr::service
