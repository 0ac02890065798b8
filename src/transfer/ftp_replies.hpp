#pragma once

#include <cstdint>
#include <string_view>

namespace vmr {

// Readers for the replies the download depends on. Each takes the whole reply text as the
// session hands it over and throws FtpError, with the reply as its message, when the reply
// does not carry what is needed. They touch nothing else, so they can be fed any bytes.

// "213 <size>": the file's size in bytes. Blanks around the number are ignored; any other code,
// or a text that is no decimal number (or one too large for 64 bits), is a failure.
std::uint64_t parse_size_reply(std::string_view reply);

// "227 ... h1,h2,h3,h4,p1,p2 ...": the port p1 * 256 + p2. The address numbers are checked for
// form only; the data connection goes to the control connection's peer.
int parse_pasv_port(std::string_view reply);

// "229 ... (<d><d><d><port><d>)": the port between the delimiters.
int parse_epsv_port(std::string_view reply);

}  // namespace vmr
