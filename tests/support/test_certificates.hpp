// Certificates for tests of TLS on loopback, made in memory with OpenSSL
// and written as PEM files: a test CA, and server certificates it signs for
// the names a test chooses (the C++ counterpart of scripts/peers.py's
// make_certificates, which runs the openssl command).
#pragma once

#include <string>

namespace vandrel::test {

// What a good test server certificate is for.
inline constexpr char test_names[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

struct TestCa {
    std::string certificate;  // its PEM file
    std::string key;          // its key's PEM file (0600)
};

// A CA of its own, valid from a day ago for three days, written as
// folder/NAME.pem and folder/NAME.key.
TestCa make_test_ca(const std::string& folder, const std::string& name);

struct TestCertificate {
    std::string certificate;  // folder/NAME.pem
    std::string key;          // folder/NAME.key (0600)
};

// A server certificate for `names` (subjectAltName entries; the first
// names its subject too) signed by `ca`: valid from a day ago for three
// days, or, `expired`, for January 2020 alone.
TestCertificate make_test_certificate(const std::string& folder, const std::string& name,
                                      const TestCa& ca, const std::string& names = test_names,
                                      bool expired = false);

}  // namespace vandrel::test
