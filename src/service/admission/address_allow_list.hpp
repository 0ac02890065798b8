#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <string>
#include <vector>

#include "base/result.hpp"

namespace vmr::service {

// The networks the service takes connections from, as CIDR blocks (IPv4 and IPv6). Checked right
// after accept, before any TLS work: outside them a peer costs the service an accept and a close,
// whatever it sends. An empty list takes every address. An IPv4 peer reaching an IPv6 socket
// (::ffff:a.b.c.d) is judged by its IPv4 address.
class AddressAllowList {
public:
    AddressAllowList() = default;
    // Each entry an address and a prefix length, with no bits set beyond the prefix
    // ("10.1.0.0/16", "fd00:12::/32"); a failure names the first entry that is none, or that could
    // never match: an IPv4-mapped IPv6 network (IPv4 peers are judged as IPv4) or one with a zone.
    static Result<AddressAllowList> parse(const std::vector<std::string>& networks);

    bool admits(const boost::asio::ip::address& peer) const;
    bool empty() const { return v4_.empty() && v6_.empty(); }

private:
    std::vector<boost::asio::ip::network_v4> v4_;
    std::vector<boost::asio::ip::network_v6> v6_;
};

}  // namespace vmr::service
