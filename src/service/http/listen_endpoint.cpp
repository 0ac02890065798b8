/*
 * Splits a listen address into host and port and checks both strictly, stopping with a message at
 * the first thing wrong.
 */
#include "service/http/listen_endpoint.hpp"

#include <charconv>

namespace vmr::service {

Result<boost::asio::ip::tcp::endpoint> parse_listen_endpoint(const std::string& text) {
    // The last colon splits, since IPv6 addresses contain colons: "[::1]:9464" gives "[::1]" and
    // "9464".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return fail("expected an address and a port, as 127.0.0.1:9464 or [::1]:9464");
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    // An IPv6 address without brackets would leave its last group and the port apart only by guess.
    if (ec || address.is_v6() != bracketed)
        return fail("'" + host + "' is no IPv4 address nor an IPv6 address in brackets");
    unsigned port = 0;
    // from_chars accepts no plus sign or leading space and reports overflow; comparing `end`
    // catches trailing text, as in "80x".
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535)
        return fail("the port must be a whole number from 1 to 65535");
    return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace vmr::service
