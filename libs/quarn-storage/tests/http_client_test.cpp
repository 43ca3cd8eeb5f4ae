// The libcurl transport against real HTTP and HTTPS servers on 127.0.0.1: the replies it reads,
// the requests it sends, what it refuses before sending, and the roots it trusts.
#include "http_client_support.hpp"
#include "quarn_test/refused_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http_client_test {
namespace {

TEST(HttpClient, AnswersWithStandardReasonAndLowerCaseHeaders) {
    StubServer server([](const StubRequest& r) {
        StubReply reply = text(r.path == "/missing" ? 404 : 200, "hello");
        reply.reason = "Whatever The Peer Says";
        reply.headers = {{"Content-Type", "text/plain"}, {"X-Multi", "a"}, {"X-Multi", "b"}};
        return reply;
    });
    auto client = make_client();
    auto ok = get(*client, server.base_url() + "/");
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->reason, "OK");
    EXPECT_TRUE(ok->ok());
    EXPECT_EQ(ok->body, "hello");
    EXPECT_FALSE(ok->redirected);
    EXPECT_EQ(ok->header("Content-Type"), "text/plain");
    HeaderList multi;
    for (const auto& h : ok->headers) {
        for (char ch : h.first)
            EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << h.first;
        if (h.first == "x-multi") multi.push_back(h);
    }
    EXPECT_EQ(multi, (HeaderList{{"x-multi", "a"}, {"x-multi", "b"}}));

    auto missing = get(*client, server.base_url() + "/missing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->reason, "Not Found");
    EXPECT_FALSE(missing->ok());
}

TEST(HttpClient, HeaderValuesThatAreNotVisibleAsciiAreLeftOut) {
    StubServer server([](const StubRequest&) {
        StubReply r;
        r.raw = std::string("HTTP/1.1 200 OK\r\nX-Good: plain value\r\nX-Utf8: caf\xC3\xA9\r\n"
                            "X-Tab: a\tb\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        return r;
    });
    auto client = make_client();
    auto r = get(*client, server.base_url() + "/");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->header("x-good"), "plain value");
    EXPECT_EQ(r->header("x-tab"), "a\tb");
    EXPECT_EQ(r->header("x-utf8"), std::nullopt);
    EXPECT_EQ(r->body, "ok");
}

TEST(HttpClient, InterimHeadsTrailersAndRedirectsWithoutLocation) {
    struct Case {
        const char* name;
        std::string raw;
        std::uint16_t status;
        std::string reason;
        std::string body;
        HeaderList headers;
    };
    const Case cases[] = {
        {"interim 100 before the answer",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Made\r\nX-Final: 2\r\n"
         "Content-Length: 3\r\n\r\nnew",
         201,
         "Created",
         "new",
         {{"x-final", "2"}, {"content-length", "3"}}},
        {"trailers are not headers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
         "X-Trailer: t\r\n\r\n",
         200,
         "OK",
         "abc",
         {{"transfer-encoding", "chunked"}}},
        {"3xx without a location is an answer",
         "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n",
         304,
         "Not Modified",
         "",
         {{"etag", "x"}}},
        {"status without a standard phrase",
         "HTTP/1.1 299 Fine\r\nContent-Length: 0\r\n\r\n",
         299,
         "",
         "",
         {{"content-length", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubServer server([&](const StubRequest&) {
            StubReply r;
            r.raw = c.raw;
            return r;
        });
        auto client = make_client();
        auto r = get(*client, server.base_url() + "/");
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->reason, c.reason);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->headers, c.headers);
    }
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
    StubServer server([](const StubRequest&) { return text(200, "ok"); });
    auto client = make_client();
    struct Case {
        const char* name;
        HttpMethod method;
        std::optional<std::string> body;
        HeaderList headers;
    };
    const Case cases[] = {
        {"plain GET", HttpMethod::Get, std::nullopt, {{"X-One", "1"}}},
        {"GET with a body", HttpMethod::Get, "query body", {}},
        {"POST with a body",
         HttpMethod::Post,
         std::string("\x00\x01zip", 5),
         {{"Content-Type", "application/gzip"}}},
        {"POST without a body", HttpMethod::Post, std::nullopt, {}},
        {"large POST", HttpMethod::Post, pattern_bytes(3 * 1024 * 1024, 7), {}},
        {"duplicates and empty value",
         HttpMethod::Get,
         std::nullopt,
         {{"X-Dup", "a"}, {"X-Other", "o"}, {"x-dup", "b"}, {"X-Empty", ""}}},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest req = HttpRequest::get(server.base_url() + "/echo");
        req.method = c.method;
        req.body = c.body;
        req.headers = c.headers;
        auto r = run_awaitable(quarn_storage::http::send(*client, kPlain, std::move(req)));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), ++n);
        const StubRequest& got = seen.back();
        EXPECT_EQ(got.method, c.method == HttpMethod::Get ? "GET" : "POST");
        EXPECT_EQ(got.body, c.body.value_or(""));
        // Only the caller's headers, in order, plus the transport's framing.
        HeaderList own;
        for (const auto& [name, value] : got.headers) {
            for (const auto& [cn, cv] : c.headers) {
                if (cn == name && cv == value) {
                    own.emplace_back(name, value);
                    break;
                }
            }
        }
        EXPECT_EQ(own, c.headers);
        EXPECT_EQ(got.count("user-agent"), 0u);
        EXPECT_EQ(got.count("expect"), 0u);
        if (c.headers.empty()) {
            EXPECT_EQ(got.count("content-type"), 0u);
        }
        if (c.method == HttpMethod::Post && !c.body) {
            EXPECT_EQ(got.header("content-length"), "0");
        }
    }
}

TEST(HttpClient, RefusesBadInputBeforeSendingAnything) {
    StubServer server([](const StubRequest&) { return text(200, "ok"); });
    auto client = make_client();
    struct Case {
        std::string url;
        HeaderList headers;
        std::string message;
    };
    const Case cases[] = {
        {"not a url", {}, "invalid URL"},
        {"", {}, "invalid URL"},
        {"http://", {}, "invalid URL"},
        {"ftp://127.0.0.1/file", {}, "invalid URL"},
        {"file:///etc/passwd", {}, "invalid URL"},
        {server.base_url() + "/", {{"X-Bad", "a\r\nInjected: yes"}}, "invalid HTTP header value"},
        {server.base_url() + "/", {{"X-Nul", std::string("a\0b", 3)}}, "invalid HTTP header value"},
        {server.base_url() + "/", {{"Bad Name", "v"}}, "invalid HTTP header name"},
        {server.base_url() + "/", {{"", "v"}}, "invalid HTTP header name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest req = HttpRequest::get(c.url);
        req.headers = c.headers;
        auto r = run_awaitable(quarn_storage::http::send(*client, kPlain, std::move(req)));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), HttpError::network(c.message));
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, NetworkFailuresLeaveTheUrlOut) {
    auto client = make_client();
    const std::string url =
        "http://127.0.0.1:" + std::to_string(quarn_test::refused_port()) + "/secret?k=v";
    auto r = get(*client, url);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().network(), nullptr);
    EXPECT_FALSE(r.error().display().empty());
    EXPECT_EQ(r.error().display().find("/secret"), std::string::npos) << r.error().display();
    EXPECT_EQ(r.error().display().find('\n'), std::string::npos);
}

TEST(HttpClient, BodiesWithAndWithoutLength) {
    const std::string big = pattern_bytes(300'000, 3);
    struct Case {
        const char* name;
        Framing framing;
        std::size_t piece;
        std::string body;
    };
    const Case cases[] = {
        {"declared length", Framing::Length, 0, big}, {"chunked", Framing::Chunked, 7000, big},
        {"until close", Framing::Close, 10000, big},  {"empty declared", Framing::Length, 0, ""},
        {"empty chunked", Framing::Chunked, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubServer server([&](const StubRequest&) {
            StubReply r = text(200, c.body);
            r.framing = c.framing;
            r.piece = c.piece;
            return r;
        });
        auto client = make_client();
        auto r = get(*client, server.base_url() + "/");
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->body.size(), c.body.size());
        EXPECT_TRUE(r->body == c.body);
    }
}

TEST(HttpClient, TrustsOnlyTheConfiguredRoots) {
    StubServer secure([](const StubRequest&) { return text(200, "secret"); }, tls());
    auto trusting = make_client();
    auto ok = get(*trusting, secure.base_url("localhost") + "/");
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    auto by_ip = get(*trusting, secure.base_url("127.0.0.1") + "/");
    ASSERT_TRUE(by_ip.has_value()) << by_ip.error().display();

    auto stranger = make_client({}, test_pki().other_ca_cert_pem);
    auto refused = get(*stranger, secure.base_url() + "/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().network(), nullptr);

    // The system's public roots do not know the test authority either.
    auto system = HttpClient::create();
    ASSERT_TRUE(system.has_value());
    auto public_roots = get(**system, secure.base_url() + "/");
    ASSERT_FALSE(public_roots.has_value());
    EXPECT_NE(public_roots.error().network(), nullptr);
}

} // namespace
} // namespace http_client_test
