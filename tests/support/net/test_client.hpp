#pragma once
// The Core's outbound HTTP client as tests use it against the stub servers: it trusts only the
// test authority and sees no proxy variables.
#include "net/stub_server.hpp"
#include "net/test_pki.hpp"
#include "quarn_storage/http/client.hpp"

#include <memory>
#include <stdexcept>

namespace quarn_storage::testing::net {

inline std::shared_ptr<quarn_storage::http::client::HttpClient> test_https_client() {
    auto c = quarn_storage::http::client::HttpClient::with_builder([] {
        quarn_storage::http::client::ClientConfig config;
        config.ca_pem = test_pki().ca_cert_pem;
        config.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        return config;
    });
    if (!c) throw std::runtime_error("test client: " + c.error().display());
    return *c;
}

inline TlsIdentity test_tls() {
    return {test_pki().server_cert_pem, test_pki().server_key_pem};
}

} // namespace quarn_storage::testing::net
