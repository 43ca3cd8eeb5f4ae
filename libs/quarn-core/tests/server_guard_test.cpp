// The request guard over real sockets: host, origin, preflight, credentials and the agent's
// limits, one table of requests against one running server.
#include "quarn_core_test/support.hpp"

#include "quarn_json/ascii.hpp"

#include <gtest/gtest.h>

namespace quarn_core::server::server_guard_test {
namespace {

using test::request_text;

// A header value is taken only when every byte is visible ASCII or a tab; the check runs eight
// bytes at a time, so each kind of byte is tried at every place of a word and of the tail.
TEST(HeaderValues, VisibleAsciiAtEveryPlace) {
    struct Byte {
        unsigned char c;
        bool visible;
    } bytes[] = {{0x00, false}, {0x09, true},  {0x0A, false}, {0x1F, false},
                 {0x20, true},  {0x41, true},  {0x7E, true},  {0x7F, false},
                 {0x80, false}, {0xC3, false}, {0xFF, false}};
    for (std::size_t length = 1; length <= 19; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& b : bytes) {
                std::string value(length, 'a');
                value[at] = static_cast<char>(b.c);
                EXPECT_EQ(visible_ascii(value), b.visible)
                    << "byte " << int(b.c) << " at " << at << " of " << length;
            }
        }
    }
    EXPECT_TRUE(visible_ascii(""));
    EXPECT_TRUE(visible_ascii("\t~ \t~ \t~ \t~ \t"));
}

// A set keeps its fields in one text: lookups, copies and a cleared set's next fields all see
// the values as they were added, and a value not known to be visible is looked at when asked for.
TEST(HeaderValues, OneTextHoldsTheSet) {
    Headers h;
    const std::string raw{'a', '\x80', 'b'};
    h.add("Host", "127.0.0.1:9");
    h.add("X-Raw", raw);
    h.add("x-tab", "a\tb");
    h.add("HOST", "second");
    EXPECT_EQ(h.size(), 4u);
    EXPECT_EQ(h.first_raw("host"), "127.0.0.1:9");
    EXPECT_EQ(h.count("Host"), 2u);
    EXPECT_EQ(h.all("host"), (std::vector<std::string_view>{"127.0.0.1:9", "second"}));
    EXPECT_EQ(h.first_raw("x-raw"), raw);
    EXPECT_EQ(header_view(h, "x-raw"), std::nullopt);
    EXPECT_EQ(header_view(h, "x-tab"), "a\tb");
    EXPECT_EQ(h.entry(1).first, "x-raw");
    EXPECT_FALSE(h.contains("origin"));

    Headers copy = h;
    h.clear();
    h.add("Origin", "http://localhost:5173");
    EXPECT_EQ(copy.first_raw("host"), "127.0.0.1:9");
    EXPECT_EQ(header_view(copy, "x-raw"), std::nullopt);
    EXPECT_EQ(copy.entries().back(), (Headers::Entry{"host", "second"}));
    EXPECT_EQ(h.entries(), (std::vector<Headers::Entry>{{"origin", "http://localhost:5173"}}));
    EXPECT_FALSE(h.contains("host"));
}

// Names are lower-cased eight bytes at a time: every byte at every place of a word and a tail,
// against the one-byte rule.
TEST(HeaderValues, NamesAreLowerCasedByteForByte) {
    for (std::size_t length = 1; length <= 17; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int c = 0; c < 256; ++c) {
                std::string name(length, 'Q');
                name[at] = static_cast<char>(c);
                std::string expected = name;
                for (char& e : expected)
                    e = quarn_json::ascii::to_lower(e);
                Headers h;
                h.add(name, "v");
                ASSERT_EQ(h.entry(0).first, expected) << "byte " << c << " at " << at;
            }
        }
    }
}

struct GuardServer : ::testing::Test {
    test::Runtime rt;
    std::optional<test::TestServer> server;
    std::string agent;

    void SetUp() override {
        CoreConfig config;
        server.emplace(rt, config);
        agent = server->agent.mint();
        auto echo = [](registry::CallContext ctx,
                       registry::Args) -> boost::asio::awaitable<registry::HandlerResult> {
            quarn_json::Object o;
            o.emplace("caller", ctx.caller == registry::CallerKind::Agent ? "agent" : "session");
            co_return quarn_json::Value(std::move(o));
        };
        for (auto name : {"queue:snapshot", "approvals:deny", "window:close"})
            ASSERT_TRUE(server->registry->register_handler(name, echo));
    }
    test::HttpReply send(const std::string& text) {
        test::RawClient c(server->port());
        return c.roundtrip(text);
    }
    std::string bearer(const std::string& t) { return "Bearer " + t; }
};

TEST_F(GuardServer, AdmissionTable) {
    const std::string H = server->host();
    const std::string T = server->token();
    const std::string A = agent;
    using Hs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string what;
        std::string method, target;
        Hs headers;
        std::string body;
        unsigned status;
        std::string reply; // exact body, or "" to skip
        std::string cors;  // expected access-control-allow-origin, "<none>" when absent
        std::string www = "<none>";
    };
    const std::string ok_session = R"({"ok":true,"data":{"caller":"session"}})";
    const std::string ok_agent = R"({"ok":true,"data":{"caller":"agent"}})";
    const std::string health =
        R"({"ok":true,"data":{"name":"quarn-core","version":"0.0.1","api":"v1"}})";
    const std::string unauthorized = R"({"ok":false,"error":"unauthorized"})";
    const std::string agent_scope =
        R"({"ok":false,"error":"an agent token is valid on /v1/ipc only","code":"scope_denied"})";
    const std::string N = "<none>";
    const std::vector<Case> cases = {
        {"health without credential", "GET", "/v1/health", {{"host", H}}, "", 200, health, N},
        {"health with a trailing slash needs a credential",
         "GET",
         "/v1/health/",
         {{"host", H}},
         "",
         401,
         unauthorized,
         N,
         "Bearer"},
        {"no host at all",
         "GET",
         "/v1/health",
         {},
         "",
         403,
         R"({"ok":false,"error":"host header is missing"})",
         N},
        {"host from an absolute target",
         "GET",
         "http://" + H + "/v1/health",
         {},
         "",
         200,
         health,
         N},
        {"host without port",
         "GET",
         "/v1/health",
         {{"host", "127.0.0.1"}},
         "",
         403,
         R"({"ok":false,"error":"host is not allowed"})",
         N},
        {"host with another port",
         "GET",
         "/v1/health",
         {{"host", "127.0.0.1:1"}},
         "",
         403,
         R"({"ok":false,"error":"host is not allowed"})",
         N},
        {"other name, right port",
         "GET",
         "/v1/health",
         {{"host", "evil.test:" + std::to_string(server->port())}},
         "",
         403,
         R"({"ok":false,"error":"host is not allowed"})",
         N},
        {"localhost in capitals",
         "GET",
         "/v1/health",
         {{"host", "LOCALHOST:" + std::to_string(server->port())}},
         "",
         200,
         health,
         N},
        {"ipv6 loopback host",
         "GET",
         "/v1/health",
         {{"host", "[::1]:" + std::to_string(server->port())}},
         "",
         200,
         health,
         N},
        {"allowed origin in capitals with slash",
         "GET",
         "/v1/health",
         {{"host", H}, {"origin", "WEVO://LOCALHOST/"}},
         "",
         200,
         health,
         "WEVO://LOCALHOST/"},
        {"origin null",
         "GET",
         "/v1/health",
         {{"host", H}, {"origin", "null"}},
         "",
         403,
         R"({"ok":false,"error":"origin is not allowed"})",
         N},
        {"foreign origin",
         "POST",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"origin", "https://evil.test"}, {"authorization", bearer(T)}},
         "",
         403,
         R"({"ok":false,"error":"origin is not allowed"})",
         N},
        {"origin with a byte outside ASCII",
         "GET",
         "/v1/health",
         {{"host", H}, {"origin", "wevo://localhost\x80"}},
         "",
         403,
         R"({"ok":false,"error":"origin is not allowed"})",
         N},
        {"same-origin fetch site, padded",
         "GET",
         "/v1/health",
         {{"host", H}, {"sec-fetch-site", " Same-Origin "}},
         "",
         200,
         health,
         N},
        {"cross-site fetch site",
         "GET",
         "/v1/health",
         {{"host", H}, {"sec-fetch-site", "cross-site"}},
         "",
         403,
         R"({"ok":false,"error":"cross-site request is not allowed"})",
         N},
        {"empty fetch site",
         "GET",
         "/v1/health",
         {{"host", H}, {"sec-fetch-site", ""}},
         "",
         403,
         R"({"ok":false,"error":"cross-site request is not allowed"})",
         N},
        {"preflight answered without credential",
         "OPTIONS",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"origin", "wevo://localhost"}, {"access-control-request-method", "POST"}},
         "",
         204,
         "",
         "wevo://localhost"},
        {"preflight without request method",
         "OPTIONS",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"origin", "wevo://localhost"}},
         "",
         405,
         R"({"ok":false,"error":"method not allowed"})",
         N},
        {"preflight without origin",
         "OPTIONS",
         "/v1/health",
         {{"host", H}, {"access-control-request-method", "GET"}},
         "",
         405,
         R"({"ok":false,"error":"method not allowed"})",
         N},
        {"session token",
         "POST",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"authorization", bearer(T)}},
         "",
         200,
         ok_session,
         N},
        {"session token from the page",
         "POST",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"origin", "wevo://localhost"}, {"authorization", "bearer  " + T + " "}},
         "",
         200,
         ok_session,
         "wevo://localhost"},
        {"wrong token",
         "POST",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"origin", "wevo://localhost"}, {"authorization", bearer(T + "x")}},
         "",
         401,
         unauthorized,
         "wevo://localhost",
         "Bearer"},
        {"token only as subprotocol on a channel",
         "POST",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"sec-websocket-protocol", "quarn.v1, quarn.bearer." + T}},
         "",
         401,
         unauthorized,
         N,
         "Bearer"},
        {"header wins over a wrong subprotocol",
         "POST",
         "/v1/ipc/queue:snapshot",
         {{"host", H},
          {"authorization", bearer(T)},
          {"sec-websocket-protocol", "quarn.bearer.wrong"}},
         "",
         200,
         ok_session,
         N},
        {"agent token on an allowed channel",
         "POST",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"authorization", bearer(A)}},
         "",
         200,
         ok_agent,
         N},
        {"agent token from a page gets no CORS",
         "POST",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"origin", "wevo://localhost"}, {"authorization", bearer(A)}},
         "",
         200,
         ok_agent,
         N},
        {"agent token on the event stream",
         "GET",
         "/v1/events",
         {{"host", H}, {"authorization", bearer(A)}},
         "",
         403,
         agent_scope,
         N},
        {"agent token on /v1/ipc itself",
         "POST",
         "/v1/ipc",
         {{"host", H}, {"authorization", bearer(A)}},
         "",
         403,
         agent_scope,
         N},
        {"agent token with GET",
         "GET",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"authorization", bearer(A)}},
         "",
         403,
         agent_scope,
         N},
        {"agent token with PUT",
         "PUT",
         "/v1/ipc/queue:snapshot",
         {{"host", H}, {"authorization", bearer(A)}},
         "",
         403,
         agent_scope,
         N},
        {"agent on a refused channel with a bad body",
         "POST",
         "/v1/ipc/approvals:deny",
         {{"host", H}, {"authorization", bearer(A)}, {"content-type", "text/plain"}},
         "{not json",
         403,
         R"({"ok":false,"error":"an agent token cannot call approvals:deny","code":"native_required"})",
         N},
        {"agent on a window channel",
         "POST",
         "/v1/ipc/window:close",
         {{"host", H}, {"authorization", bearer(A)}},
         "",
         403,
         R"({"ok":false,"error":"an agent token cannot call window:close","code":"native_required"})",
         N},
        {"session may call what agents may not",
         "POST",
         "/v1/ipc/approvals:deny",
         {{"host", H}, {"authorization", bearer(T)}},
         "",
         200,
         ok_session,
         N},
        {"unknown path, admitted",
         "GET",
         "/v1/nothing",
         {{"host", H}, {"authorization", bearer(T)}},
         "",
         404,
         R"({"ok":false,"error":"not found"})",
         N},
        {"unknown path, no credential",
         "GET",
         "/v1/nothing",
         {{"host", H}},
         "",
         401,
         unauthorized,
         N,
         "Bearer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = send(request_text(c.method, c.target, c.headers, c.body));
        EXPECT_EQ(r.status, c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        }
        EXPECT_EQ(r.header_or("access-control-allow-origin"), c.cors);
        if (c.cors != N) {
            EXPECT_EQ(r.header_or("vary"), "Origin");
        }
        EXPECT_EQ(r.header_or("www-authenticate"), c.www);
        if (!c.reply.empty()) {
            EXPECT_EQ(r.header_or("content-type"), "application/json");
            EXPECT_EQ(r.header_or("cache-control"), "no-store");
        }
        if (c.status == 204) {
            EXPECT_EQ(r.header_or("access-control-allow-methods"), "GET, POST");
            EXPECT_EQ(r.header_or("access-control-allow-headers"), "authorization, content-type");
            EXPECT_EQ(r.header_or("access-control-max-age"), "600");
        }
    }
}

TEST_F(GuardServer, OnlyHostAndOriginRefusalsAreLoggedWithThePath) {
    test::LogCapture log;
    const std::string H = server->host();
    send(request_text("GET", "/v1/ipc/x", {}));
    send(request_text("GET", "/v1/health", {{"host", H}, {"origin", "https://evil.test"}}));
    send(request_text("POST", "/v1/ipc/queue:snapshot",
                      {{"host", H}, {"authorization", "Bearer nope"}}));
    auto warnings = log.at(tracing::Level::Warn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].target, "quarn_core::server");
    EXPECT_EQ(warnings[0].message, "refused request: host header is missing");
    EXPECT_EQ(warnings[0].fields.at("path"), "/v1/ipc/x");
    EXPECT_EQ(warnings[1].message, "refused request: origin is not allowed");
    for (const auto& e : log.events())
        for (const auto& [k, v] : e.fields)
            EXPECT_EQ(v.find(server->token()), std::string::npos) << "a token reached the log";
}

TEST_F(GuardServer, ARequestWithTwoHostHeadersIsRefused) {
    const std::string H = server->host();
    const std::string T = server->token();
    using Hs = std::vector<std::pair<std::string, std::string>>;
    for (const auto& hosts : std::vector<Hs>{{{"host", H}, {"host", H}},
                                             {{"host", H}, {"Host", "evil.test"}},
                                             {{"HOST", "evil.test"}, {"host", H}}}) {
        for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
                 {"GET", "/v1/health"}, {"POST", "/v1/ipc/queue:snapshot"}}) {
            SCOPED_TRACE(method + " " + target + " with " + hosts[1].second);
            Hs headers = hosts;
            headers.emplace_back("authorization", bearer(T));
            auto r = send(request_text(method, target, headers));
            EXPECT_EQ(r.status, 400u);
            EXPECT_EQ(r.body, "request has more than one host header");
        }
    }
    // One host header, the same request, is admitted.
    auto one = send(request_text("POST", "/v1/ipc/queue:snapshot",
                                 {{"host", H}, {"authorization", bearer(T)}}));
    EXPECT_EQ(one.status, 200u);
}

TEST_F(GuardServer, RevokedAndReplacedAgentTokensStopAtOnce) {
    const std::string H = server->host();
    auto call = [&](const std::string& token) {
        return send(request_text("POST", "/v1/ipc/queue:snapshot",
                                 {{"host", H}, {"authorization", bearer(token)}}))
            .status;
    };
    EXPECT_EQ(call(agent), 200u);
    server->agent.revoke();
    EXPECT_EQ(call(agent), 401u);
    const auto first = server->agent.mint();
    const auto second = server->agent.mint();
    EXPECT_EQ(call(first), 401u);
    EXPECT_EQ(call(second), 200u);
}

TEST_F(GuardServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    test::RawClient c(server->port());
    const std::string H = server->host();
    for (int i = 0; i < 3; ++i) {
        auto r = c.roundtrip(request_text("GET", "/v1/health", {{"host", H}}));
        EXPECT_EQ(r.status, 200u);
        EXPECT_FALSE(r.closed);
    }
}

} // namespace
} // namespace quarn_core::server::server_guard_test
