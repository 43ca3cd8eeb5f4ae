// The libcurl transport against real HTTP, HTTPS and proxy servers on 127.0.0.1.
#include "quarn_storage/http.hpp"
#include "quarn_storage/http/client.hpp"

#include "net/stub_server.hpp"
#include "net/test_pki.hpp"
#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace http_client_test {

namespace {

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
using quarn_storage::testing::net::closed_port;
using quarn_storage::testing::net::StubProxy;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;
using quarn_storage::testing::net::test_pki;
using quarn_storage::testing::net::TlsIdentity;
using Framing = StubReply::Framing;

using Env = std::map<std::string, std::string, std::less<>>;

// A client that trusts the test authority and sees only the given environment.
std::shared_ptr<HttpClient> make_client(Env env = {}, std::string ca = test_pki().ca_cert_pem) {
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

TlsIdentity tls() {
    return {test_pki().server_cert_pem, test_pki().server_key_pem};
}

HttpPolicy make_policy(std::string name, HttpTimeout timeout = HttpTimeout::no_limit(),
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

const HttpPolicy kPlain = make_policy("test");
const HttpPolicy kFollow = make_policy("test-follow", HttpTimeout::no_limit(), 5s, true);

quarn_storage::http::SendResult get(HttpClient& c, const std::string& url,
                                    const HttpPolicy& p = kPlain) {
    return run_awaitable(quarn_storage::http::send(c, p, HttpRequest::get(url)));
}

StubReply text(unsigned status, std::string body) {
    StubReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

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
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/secret?k=v";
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

TEST(HttpClient, SizeCapOnTheWire) {
    const std::string body(1000, 'x');
    for (Framing framing : {Framing::Length, Framing::Chunked, Framing::Close}) {
        StubServer server([&](const StubRequest&) {
            StubReply r = text(200, body);
            r.framing = framing;
            r.piece = 100;
            return r;
        });
        auto client = make_client();
        for (const auto& [cap, ok] : {std::pair<std::uint64_t, bool>{1000, true}, {999, false}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(framing)) + " cap " + std::to_string(cap));
            HttpPolicy p = kPlain;
            p.max_bytes = cap;
            auto r = get(*client, server.base_url() + "/", p);
            if (ok) {
                ASSERT_TRUE(r.has_value()) << r.error().display();
                EXPECT_EQ(r->body, body);
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().display(), "response too large");
            }
        }
    }
}

TEST(HttpClient, RedirectRefusedUnlessThePolicyFollows) {
    StubServer plain([](const StubRequest& r) {
        if (r.path == "/moved") {
            StubReply reply = text(302, "");
            reply.headers = {{"Location", "/target"}};
            return reply;
        }
        return text(200, "target");
    });
    StubServer secure(
        [](const StubRequest& r) {
            if (r.path == "/moved") {
                StubReply reply = text(302, "");
                reply.headers = {{"Location", "/target"}};
                return reply;
            }
            return text(200, "secure target");
        },
        tls());
    auto client = make_client();

    auto refused = get(*client, plain.base_url() + "/moved");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "redirect refused");
    EXPECT_EQ(plain.request_count(), 1u);

    auto followed = get(*client, secure.base_url("localhost") + "/moved", kFollow);
    ASSERT_TRUE(followed.has_value()) << followed.error().display();
    EXPECT_EQ(followed->body, "secure target");
    EXPECT_TRUE(followed->redirected);

    // Followed redirects may only lead to https: plain http targets are refused.
    auto to_http = get(*client, plain.base_url() + "/moved", kFollow);
    ASSERT_FALSE(to_http.has_value());
    EXPECT_EQ(to_http.error().display(), "redirect refused");
}

TEST(HttpClient, RedirectFromHttpsToHttpIsRefused) {
    StubServer plain([](const StubRequest&) { return text(200, "plain"); });
    StubServer secure(
        [&](const StubRequest&) {
            StubReply reply = text(301, "");
            reply.headers = {{"Location", plain.base_url() + "/x"}};
            return reply;
        },
        tls());
    auto client = make_client();
    auto r = get(*client, secure.base_url() + "/", kFollow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "redirect refused");
    EXPECT_EQ(plain.request_count(), 0u);
}

TEST(HttpClient, AReplyThatIsNotHttpIsAProtocolErrorWhetherOrNotRedirectsAreFollowed) {
    auto garbage = [](const StubRequest&) {
        StubReply reply;
        reply.raw = "\x16\x03 not an HTTP reply at all\r\n\r\n";
        return reply;
    };
    StubServer plain(garbage);
    StubServer secure(garbage, tls());
    // A redirect that is followed to a target answering garbage.
    StubServer bouncing(
        [](const StubRequest& r) {
            if (r.path == "/moved") {
                StubReply reply = text(302, "");
                reply.headers = {{"Location", "/garbage"}};
                return reply;
            }
            StubReply reply;
            reply.raw = "garbage";
            return reply;
        },
        tls());
    auto client = make_client();

    auto unfollowed = get(*client, plain.base_url() + "/");
    ASSERT_FALSE(unfollowed.has_value());
    ASSERT_NE(unfollowed.error().network(), nullptr) << unfollowed.error().display();
    const std::string protocol_error = unfollowed.error().display();
    EXPECT_EQ(protocol_error, "Received HTTP/0.9 when not allowed");

    for (const auto& url :
         {plain.base_url() + "/", secure.base_url() + "/", bouncing.base_url() + "/moved"}) {
        SCOPED_TRACE(url);
        auto followed = get(*client, url, kFollow);
        ASSERT_FALSE(followed.has_value());
        EXPECT_FALSE(followed.error().is_redirect());
        EXPECT_EQ(followed.error().display(), protocol_error);
    }
    EXPECT_EQ(bouncing.request_count(), 2u) << "the redirect was followed";
}

TEST(HttpClient, OversizedResponseHeadersAreCutOff) {
    // A reply whose head has `lines` header lines of 1,000 bytes each.
    auto head_of = [](int lines) {
        std::string raw = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < lines; ++i)
            raw += "X-Line-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
        return raw + "Content-Length: 2\r\n\r\nok";
    };
    // One line far longer than libcurl buffers (its length makes no difference past that), and
    // many lines that each fit but add up past the cap.
    const std::string long_line = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(4 << 20, 'a') +
                                  "\r\nContent-Length: 2\r\n\r\nok";
    const std::string many_lines = head_of(400);
    const std::string within = head_of(200);

    for (const std::string* raw : {&long_line, &many_lines}) {
        for (const auto& policy : {kPlain, kFollow}) {
            StubServer server([raw](const StubRequest&) {
                StubReply reply;
                reply.raw = *raw;
                return reply;
            });
            auto client = make_client();
            auto r = get(*client, server.base_url() + "/", policy);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "response headers too large");
        }
    }
    StubServer server([&](const StubRequest&) {
        StubReply reply;
        reply.raw = within;
        return reply;
    });
    auto client = make_client();
    auto r = get(*client, server.base_url() + "/");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->headers.size(), 201u);
}

TEST(HttpClient, FollowsUpToTwentyRedirects) {
    // "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
    StubServer secure(
        [](const StubRequest& r) {
            const int n = std::stoi(r.path.substr(5));
            if (n == 0) return text(200, "landed");
            StubReply reply = text(307, "");
            reply.headers = {{"Location", "/hop/" + std::to_string(n - 1)}};
            return reply;
        },
        tls());
    auto client = make_client();
    for (const auto& [hops, ok] :
         {std::pair{1, true}, {19, true}, {20, true}, {21, false}, {25, false}}) {
        SCOPED_TRACE(hops);
        auto r = get(*client, secure.base_url() + "/hop/" + std::to_string(hops), kFollow);
        if (ok) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->body, "landed");
            EXPECT_TRUE(r->redirected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "redirect refused");
        }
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

// The body trickles for about 400 ms after the head.
StubReply trickle() {
    StubReply r = text(200, std::string(8, 'x'));
    r.framing = Framing::Chunked;
    r.piece = 1;
    r.gap = 50ms;
    return r;
}

TEST(HttpClient, HeadAndTotalTimeOuts) {
    StubServer server([](const StubRequest& r) {
        if (r.path == "/silent") {
            StubReply s;
            s.never_answer = true;
            return s;
        }
        if (r.path == "/stall") {
            StubReply s = text(200, std::string(100, 'y'));
            s.stall_after = 10;
            return s;
        }
        if (r.path == "/quick") return text(200, "quick");
        return trickle();
    });
    auto client = make_client();
    struct Case {
        const char* name;
        std::string path;
        HttpTimeout timeout;
        std::chrono::milliseconds idle;
        bool times_out;
    };
    const Case cases[] = {
        {"head limit, trickled body", "/trickle", HttpTimeout::head(200ms), 5s, false},
        {"total limit, trickled body", "/trickle", HttpTimeout::total(200ms), 5s, true},
        {"head limit, silent peer", "/silent", HttpTimeout::head(60ms), 5s, true},
        {"total limit, silent peer", "/silent", HttpTimeout::total(60ms), 5s, true},
        {"no limit, silent peer, idle limit", "/silent", HttpTimeout::no_limit(), 80ms, true},
        {"no limit, body stalls, idle limit", "/stall", HttpTimeout::no_limit(), 80ms, true},
        {"head limit met, body stalls, idle limit", "/stall", HttpTimeout::head(1s), 80ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpPolicy p = make_policy("t", c.timeout, c.idle);
        const auto started = std::chrono::steady_clock::now();
        auto r = get(*client, server.base_url() + c.path, p);
        if (c.times_out) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "timed out");
            EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->body, "xxxxxxxx");
        }
    }
    // The client still works after abandoned exchanges.
    auto after = get(*client, server.base_url() + "/quick");
    ASSERT_TRUE(after.has_value()) << after.error().display();
    EXPECT_EQ(after->body, "quick");
}

// A transfer that stops moving ends at its low-speed limit, long before the idle limit, whether
// it stops in the body or before the head; one that keeps moving is not cut.
TEST(HttpClient, ALowSpeedLimitEndsATransferThatStopsMoving) {
    StubServer server([](const StubRequest& r) {
        if (r.path == "/quick") return text(200, "quick");
        StubReply s = r.path == "/silent" ? StubReply{} : text(200, std::string(100, 'y'));
        if (r.path == "/silent")
            s.never_answer = true;
        else
            s.stall_after = 10;
        return s;
    });
    auto client = make_client();
    const HttpPolicy p = make_policy("t", HttpTimeout::no_limit(), 60s);
    for (const char* path : {"/stall", "/silent", "/quick"}) {
        SCOPED_TRACE(path);
        HttpRequest request = HttpRequest::post(server.base_url() + path, std::string(512, 'u'));
        request.low_speed = HttpRequest::LowSpeed{.bytes_per_second = 100, .seconds = 1};
        const auto started = std::chrono::steady_clock::now();
        auto r = run_awaitable(quarn_storage::http::send(*client, p, std::move(request)));
        if (std::string_view(path) == "/quick") {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->body, "quick");
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "timed out");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
}

TEST(HttpClient, DeadlineEndsABodyThatIsNeverIdle) {
    // One byte every 50 ms: never idle for the 5 s idle limit, and the head comes at once.
    StubServer server([](const StubRequest&) {
        StubReply r = text(200, std::string(200, 'd'));
        r.framing = Framing::Chunked;
        r.piece = 1;
        r.gap = 50ms;
        return r;
    });
    auto client = make_client();
    HttpPolicy p = make_policy("t", HttpTimeout::head(5s), 5s);
    // Long enough for some of the body to arrive on a loaded machine; the whole body takes 10 s.
    p.deadline = 1500ms;
    auto started = std::chrono::steady_clock::now();
    auto whole = get(*client, server.base_url() + "/", p);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().display(), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

    started = std::chrono::steady_clock::now();
    auto head = run_awaitable(
        quarn_storage::http::stream(*client, p, HttpRequest::get(server.base_url() + "/")));
    ASSERT_TRUE(head.has_value()) << head.error().display();
    std::string body;
    for (;;) {
        auto next = run_awaitable(head->body->chunk());
        if (!next) {
            EXPECT_TRUE(next.error().is_timeout()) << next.error().display();
            break;
        }
        ASSERT_TRUE(*next) << "the body ended before the deadline";
        body += **next;
    }
    EXPECT_FALSE(body.empty());
    EXPECT_LT(body.size(), 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST(HttpClient, TrailersCountAndAreCutOffWithOrWithoutACap) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
    const std::string line = "X-Flood: " + std::string(1000, 't') + "\r\n";
    StubServer server([&](const StubRequest& r) {
        StubReply reply;
        reply.raw = head;
        if (r.path == "/few") {
            *reply.raw += line + line + "\r\n";
        } else {
            reply.raw_repeat = line; // trailers without end
        }
        return reply;
    });
    auto client = make_client();
    // Cut off by the trailer bound, or with a small cap by the count of every byte received;
    // the total limit only bounds the test.
    for (const std::optional<std::uint64_t> cap : {std::optional<std::uint64_t>(), {1000}}) {
        SCOPED_TRACE(cap ? "cap" : "no cap");
        HttpPolicy p = make_policy("t", HttpTimeout::total(8s));
        p.max_bytes = cap;
        const auto started = std::chrono::steady_clock::now();
        auto r = get(*client, server.base_url() + "/flood", p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "response too large");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }
    // A few trailers pass, and the client still works.
    HttpPolicy capped = kPlain;
    capped.max_bytes = 3;
    auto few = get(*client, server.base_url() + "/few", capped);
    ASSERT_TRUE(few.has_value()) << few.error().display();
    EXPECT_EQ(few->body, "abc");
}

TEST(HttpClient, AChunkLineWithoutEndIsCutOffBySizeNotByTime) {
    // A chunk size followed by an extension that never ends: no body byte ever arrives.
    StubServer server([](const StubRequest& r) {
        StubReply reply;
        reply.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5;name=";
        if (r.path == "/long") {
            // Long extensions that do end pass.
            *reply.raw += std::string(8 * 1024, 'v') + "\r\nhello\r\n0;x=y\r\n\r\n";
        } else {
            reply.raw_repeat = std::string(4096, 'e');
        }
        return reply;
    });
    auto client = make_client();
    // Idle limit and deadline far beyond what the refusal needs; they only bound the test.
    for (const std::optional<std::uint64_t> cap : {std::optional<std::uint64_t>(), {1 << 20}}) {
        SCOPED_TRACE(cap ? "cap" : "no cap");
        HttpPolicy p = make_policy("t", HttpTimeout::no_limit(), 20s);
        p.deadline = 20s;
        p.max_bytes = cap;
        const auto started = std::chrono::steady_clock::now();
        auto r = get(*client, server.base_url() + "/endless", p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "response too large");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    auto ended = get(*client, server.base_url() + "/long");
    ASSERT_TRUE(ended.has_value()) << ended.error().display();
    EXPECT_EQ(ended->body, "abchello");
}

TEST(HttpClient, ChunkedBodiesAreDecodedAcrossEveryPieceBoundary) {
    // Framing written a byte at a time: every line and every chunk arrives split.
    const std::string framed = "4;a=b\r\nWiki\r\n6\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n"
                               "0\r\nX-Trailer: t\r\n\r\n";
    StubServer server([&](const StubRequest&) {
        StubReply reply;
        reply.headers = {{"Transfer-Encoding", "chunked"}};
        reply.body = framed;
        reply.framing = Framing::Close; // the body as given, framing and all
        reply.piece = 1;
        return reply;
    });
    auto client = make_client();
    auto r = get(*client, server.base_url() + "/");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->body, "Wikipedia in \r\n\r\nchunks.");
}

TEST(HttpClient, StreamsLargeBodiesPieceByPieceToASlowReader) {
    const std::string big = pattern_bytes(6 * 1024 * 1024, 11);
    StubServer server([&](const StubRequest&) {
        StubReply r = text(200, big);
        r.framing = Framing::Chunked;
        r.piece = 64 * 1024;
        return r;
    });
    auto client = make_client();
    auto received = run_awaitable([&]() -> asio::awaitable<std::string> {
        auto head = co_await quarn_storage::http::stream(*client, kPlain,
                                                         HttpRequest::get(server.base_url()));
        EXPECT_TRUE(head.has_value());
        if (!head) co_return std::string();
        std::string all;
        int pieces = 0;
        for (;;) {
            auto piece = co_await head->body->chunk();
            EXPECT_TRUE(piece.has_value());
            if (!piece || !*piece) break;
            all += **piece;
            // A slow reader: the transfer must pause rather than buffer everything.
            if (++pieces % 4 == 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
        co_return all;
    }());
    EXPECT_EQ(received.size(), big.size());
    EXPECT_TRUE(received == big);
}

TEST(HttpClient, DroppingAStreamAbandonsTheTransfer) {
    StubServer server([](const StubRequest& r) {
        if (r.path == "/endless") {
            StubReply s = text(200, std::string(50'000, 'z'));
            s.stall_after = 20'000;
            return s;
        }
        return text(200, "fine");
    });
    auto client = make_client();
    for (int i = 0; i < 3; ++i) {
        auto head = run_awaitable(quarn_storage::http::stream(
            *client, kPlain, HttpRequest::get(server.base_url() + "/endless")));
        ASSERT_TRUE(head.has_value());
        auto first = run_awaitable(head->body->chunk());
        ASSERT_TRUE(first.has_value());
    }
    auto r = get(*client, server.base_url() + "/fine");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->body, "fine");
}

TEST(HttpClient, ManyRequestsAtOnceOnOneClient) {
    StubServer server([](const StubRequest& r) {
        StubReply reply = text(200, "echo " + r.path);
        reply.gap = 20ms;
        return reply;
    });
    auto client = make_client();
    asio::io_context ctx;
    constexpr int kCount = 12;
    std::atomic<int> done{0};
    for (int i = 0; i < kCount; ++i) {
        asio::co_spawn(
            ctx,
            [&, i]() -> asio::awaitable<void> {
                const std::string path = "/n" + std::to_string(i);
                auto r = co_await quarn_storage::http::send(
                    *client, kPlain, HttpRequest::get(server.base_url() + path));
                EXPECT_TRUE(r.has_value());
                if (r) {
                    EXPECT_EQ(r->body, "echo " + path);
                }
                ++done;
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    }
    ctx.run();
    EXPECT_EQ(done.load(), kCount);
}

// ---- Proxies ---------------------------------------------------------------------------------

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
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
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
