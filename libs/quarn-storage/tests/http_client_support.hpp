#pragma once
// What the HTTP client tests share: a client that trusts the test authority and sees only the
// environment a case gives, the policies they send under, and the replies of the stub servers.
#include "quarn_storage/http.hpp"
#include "quarn_storage/http/client.hpp"

#include "net/stub_server.hpp"
#include "net/test_pki.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http_client_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarn_storage::http::HeaderList;
using quarn_storage::http::HttpError;
using quarn_storage::http::HttpMethod;
using quarn_storage::http::HttpPolicy;
using quarn_storage::http::HttpRequest;
using quarn_storage::http::HttpTimeout;
using quarn_storage::http::client::ClientConfig;
using quarn_storage::http::client::HttpClient;
using quarn_storage::testing::pattern_bytes;
using quarn_storage::testing::run_awaitable;
using quarn_storage::testing::net::StubProxy;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;
using quarn_storage::testing::net::test_pki;
using quarn_storage::testing::net::TlsIdentity;
using Framing = StubReply::Framing;

using Env = std::map<std::string, std::string, std::less<>>;

// A client that trusts the test authority and sees only the given environment.
inline std::shared_ptr<HttpClient> make_client(Env env = {},
                                               std::string ca = test_pki().ca_cert_pem) {
    auto c = HttpClient::with_builder([&] {
        ClientConfig config;
        config.ca_pem = ca;
        config.env = [env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        return config;
    });
    EXPECT_TRUE(c.has_value());
    return *c;
}

inline TlsIdentity tls() {
    return {test_pki().server_cert_pem, test_pki().server_key_pem};
}

inline HttpPolicy make_policy(std::string name, HttpTimeout timeout = HttpTimeout::no_limit(),
                              std::chrono::milliseconds idle = std::chrono::seconds(5),
                              bool follow = false, HeaderList defaults = {}) {
    HttpPolicy p;
    p.name = std::move(name);
    p.timeout = timeout;
    p.idle_timeout = idle;
    p.follow_redirects = follow;
    p.default_headers = std::move(defaults);
    return p;
}

inline const HttpPolicy kPlain = make_policy("test");
inline const HttpPolicy kFollow = make_policy("test-follow", HttpTimeout::no_limit(), 5s, true);

inline quarn_storage::http::SendResult get(HttpClient& c, const std::string& url,
                                           const HttpPolicy& p = kPlain) {
    return run_awaitable(quarn_storage::http::send(c, p, HttpRequest::get(url)));
}

inline StubReply text(unsigned status, std::string body) {
    StubReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

} // namespace http_client_test
