// The networks whose peers the service admits.
#include <boost/asio/ip/address.hpp>

#include <string>

#include <gtest/gtest.h>

#include "service/admission/address_allow_list.hpp"

namespace vmr {
namespace {

using namespace vmr::service;

// Which peers an allow-list admits, IPv4 (also as an IPv4-mapped IPv6 peer) and IPv6; and which
// entries it refuses.
TEST(AddressAllowList, AdmitsOnlyItsNetworks) {
    const auto list = AddressAllowList::parse({"10.1.0.0/16", "192.0.2.7/32", "fd00:12::/32"});
    ASSERT_TRUE(list) << list.error().message;
    struct Case {
        const char* peer;
        bool admitted;
    };
    const Case cases[] = {
        {"10.1.0.1", true},    {"10.1.255.255", true}, {"10.2.0.1", false},        {"192.0.2.7", true},
        {"192.0.2.8", false},  {"::ffff:10.1.2.3", true}, {"::ffff:10.2.2.3", false}, {"fd00:12::5", true},
        {"fd00:13::5", false}, {"127.0.0.1", false},   {"::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list->admits(boost::asio::ip::make_address(c.peer)), c.admitted) << c.peer;
    EXPECT_TRUE(AddressAllowList{}.admits(boost::asio::ip::make_address("203.0.113.9"))) << "empty: every address";
    // What is no network, and what would be one that never matches (an IPv4 peer is judged as
    // IPv4; a peer's address has no zone): each refused, naming the entry.
    for (const std::string wrong : {"10.1.0.0", "10.1.0.1/16", "10.1.0.0/33", "host/8", "fd00::1/16", "", "10.1.0.0/16 ",
                                    "::ffff:10.0.0.0/104", "::ffff:10.1.2.3/128", "fe80::%eth0/64", "fe80::%lo/64",
                                    "fe80::%nosuchif/64"}) {
        const auto parsed = AddressAllowList::parse({"10.9.0.0/16", wrong});
        ASSERT_FALSE(parsed) << wrong;
        EXPECT_NE(parsed.error().message.find("\"" + wrong + "\""), std::string::npos) << parsed.error().message;
    }
    EXPECT_TRUE(AddressAllowList::parse({"::/0", "fe80::/64"})) << "IPv6 networks that take the mapped range in";
}

}  // namespace
}  // namespace vmr
