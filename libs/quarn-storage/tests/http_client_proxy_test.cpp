// The HTTP client's proxies against real proxy servers on 127.0.0.1: the variables in either
// case, the lower-case one first, and hosts that go direct.
#include "http_client_support.hpp"
#include "quarn_test/refused_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http_client_test {
namespace {

TEST(HttpClient, ProxyVariablesInEitherCase) {
    StubServer secure([](const StubRequest&) { return text(200, "via tunnel"); }, tls());
    StubServer plain([](const StubRequest& r) { return text(200, "forwarded " + r.path); });
    struct Case {
        const char* name;
        const char* variable;
        bool https;
    };
    const Case cases[] = {
        {"HTTPS_PROXY", "HTTPS_PROXY", true},       {"https_proxy", "https_proxy", true},
        {"ALL_PROXY for https", "ALL_PROXY", true}, {"all_proxy for http", "all_proxy", false},
        {"HTTP_PROXY", "HTTP_PROXY", false},        {"http_proxy", "http_proxy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubProxy proxy(c.https ? secure.port() : plain.port());
        auto client = make_client({{c.variable, proxy.url()}});
        // example.test does not resolve: only the proxy can reach it.
        const std::string url =
            (c.https ? secure.base_url("example.test") : plain.base_url("example.test")) + "/p";
        auto r = get(*client, url);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->body, c.https ? "via tunnel" : "forwarded /p");
        const auto lines = proxy.request_lines();
        ASSERT_EQ(lines.size(), 1u);
        if (c.https) {
            EXPECT_EQ(lines[0],
                      "CONNECT example.test:" + std::to_string(secure.port()) + " HTTP/1.1");
        } else {
            EXPECT_EQ(lines[0], "GET " + url + " HTTP/1.1");
        }
    }
}

TEST(HttpClient, LowerCaseProxyVariableWins) {
    StubServer plain([](const StubRequest&) { return text(200, "ok"); });
    StubProxy proxy(plain.port());
    const std::string dead = "http://127.0.0.1:" + std::to_string(quarn_test::refused_port());
    auto client = make_client({{"http_proxy", proxy.url()}, {"HTTP_PROXY", dead}});
    auto r = get(*client, plain.base_url("example.test") + "/");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(proxy.request_lines().size(), 1u);
}

TEST(HttpClient, LoopbackAndNoProxyHostsGoDirect) {
    StubServer plain([](const StubRequest&) { return text(200, "direct"); });
    StubProxy proxy(plain.port());
    auto client = make_client({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.test"}});
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto r = get(*client, plain.base_url(host) + "/");
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->body, "direct");
    }
    // Listed in NO_PROXY: tried directly, and example.test does not resolve (bounded in case
    // the resolver is slow to say so).
    HttpPolicy quick = kPlain;
    quick.idle_timeout = 500ms;
    auto listed = get(*client, plain.base_url("example.test") + "/", quick);
    EXPECT_FALSE(listed.has_value());
    EXPECT_TRUE(proxy.request_lines().empty());
}

} // namespace
} // namespace http_client_test
