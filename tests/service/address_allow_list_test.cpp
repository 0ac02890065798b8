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
    for (const std::string wrong : {"10.1.0.0", "10.1.0.1/16", "10.1.0.0/33", "host/8", "fd00::1/16", "", "10.1.0.0/16 "})
        EXPECT_FALSE(AddressAllowList::parse({wrong})) << wrong;
}

}  // namespace
}  // namespace vmr
