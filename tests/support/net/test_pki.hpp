#pragma once
// A throwaway certificate authority and a server certificate signed by it, made with OpenSSL
// when a test first asks, so TLS tests need no files and no network.
#include <string>

namespace quarn_storage::testing::net {

struct TestPki {
    std::string ca_cert_pem;     // the authority the client is told to trust
    std::string server_cert_pem; // for localhost, example.test and 127.0.0.1
    std::string server_key_pem;
    std::string other_ca_cert_pem; // an unrelated authority that signed nothing here
};

// Made once per test program.
const TestPki& test_pki();

} // namespace quarn_storage::testing::net
