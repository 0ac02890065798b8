/*
 * Generates two certificate authorities and three server certificates by running openssl, and
 * hands out their paths. The first call of test_ca() does all the work in a new directory under
 * /tmp; later calls return the same object. The directory is removed when the process's static
 * objects are destroyed.
 */
#include "support/test_ca.hpp"

#include <stdlib.h>

#include <filesystem>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace vmr::test {
namespace {

// With -x509 the certificate is self-signed, and -nodes leaves the key unencrypted so that nothing
// asks for a passphrase.
void make_ca(const std::string& dir, const std::string& name, const std::string& subject) {
    run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "30", "-subj",
                 "/CN=" + subject, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
}

// Takes three steps: a key with a signing request, an extension file, then the signature by `ca`,
// whose .pem and .key must already be in `dir`.
void make_leaf(const std::string& dir, const std::string& name, const std::string& ca, const std::string& san) {
    const std::string base = dir + "/" + name;
    run_checked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
    // The extensions are given at signing, because openssl x509 does not copy them from a request
    // by default.
    write_file(base + ".ext", "subjectAltName=" + san +
                                  "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_checked({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
                 dir + "/" + ca + ".key", "-CAcreateserial", "-out", base + ".pem", "-days", "30", "-extfile",
                 base + ".ext"});
    std::filesystem::permissions(base + ".key", std::filesystem::perms(0644));
}

TestCa make() {
    std::string pattern = "/tmp/vmr-ca-XXXXXX";
    ::mkdtemp(pattern.data());
    std::filesystem::permissions(pattern, std::filesystem::perms(0755));
    const std::string& d = pattern;
    make_ca(d, "ca", "vm-reimage test CA");
    make_ca(d, "other_ca", "unrelated CA");
    make_leaf(d, "server", "ca", "DNS:localhost,IP:127.0.0.1,IP:::1");
    make_leaf(d, "wrong_name", "ca", "DNS:other.example");
    // Carries the same names as the server certificate, so verification against the test CA can
    // fail only on the issuer.
    make_leaf(d, "untrusted", "other_ca", "DNS:localhost,IP:127.0.0.1,IP:::1");
    // The values follow the member order of TestCa; all are strings, so a swapped pair would still
    // compile.
    return {d,
            d + "/ca.pem",
            d + "/server.pem",
            d + "/server.key",
            d + "/wrong_name.pem",
            d + "/wrong_name.key",
            d + "/other_ca.pem",
            d + "/untrusted.pem",
            d + "/untrusted.key"};
}

}  // namespace

const TestCa& test_ca() {
    static const TestCa ca = make();
    // Constructed after ca and therefore destroyed before it, so ca.dir is still valid in the
    // destructor.
    static const struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(ca.dir, ignored);
        }
    } cleanup;
    return ca;
}

}  // namespace vmr::test
