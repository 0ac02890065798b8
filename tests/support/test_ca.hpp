#pragma once

#include <string>

namespace vmr::test {

// Certificates made with the openssl command for one test run:
// - ca.pem: the test CA; server.pem/server.key: issued by it for localhost, 127.0.0.1 and ::1;
// - wrong_name.pem/.key: issued by the test CA for another host name only;
// - other_ca.pem, untrusted.pem/.key: a second, unrelated CA and a localhost certificate from it.
// Made once per process in a directory of its own and reused by every test.
struct TestCa {
    std::string dir;
    std::string ca_pem;
    std::string server_pem, server_key;
    std::string wrong_name_pem, wrong_name_key;
    std::string other_ca_pem;
    std::string untrusted_pem, untrusted_key;
};

const TestCa& test_ca();

}  // namespace vmr::test
