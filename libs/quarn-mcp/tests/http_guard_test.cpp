// The HTTP transport's guards and route table, without sockets (the program tests serve them on
// a real port).
#include "quarn_mcp/http.hpp"
#include "quarn_mcp/http_guard.hpp"
#include "quarn_mcp/session_token.hpp"

#include "support/scripted_core.hpp"

#include <gtest/gtest.h>

namespace http_guard_test {
namespace {

using quarn_mcp::http_guard::Headers;

TEST(McpHttpGuard, OriginsTokensAndComparison) {
    for (auto origin :
         {"http://localhost:5173", "http://127.0.0.1", "http://[::1]:3000", "http://localhost"})
        EXPECT_TRUE(quarn_mcp::http_guard::origin_allowed(origin)) << origin;
    for (auto origin : {"http://localhost:5173/", "https://localhost", "http://LOCALHOST",
                        "http://localhost.example", "null", "http://user@localhost", "http://[::1",
                        "http://[::2]", "http://[::1]x"})
        EXPECT_FALSE(quarn_mcp::http_guard::origin_allowed(origin)) << origin;

    struct Case {
        Headers headers;
        std::string token;
    };
    const Case cases[] = {
        {{{"authorization", "Bearer abc"}}, "abc"},
        {{{"authorization", "bearer abc"}}, ""},
        {{{"authorization", "Bearer "}}, ""},
        {{{"authorization", "Bearer a\x01"}}, ""},
        {{{"authorization", "Basic abc"}}, ""},
        {{{"authorization", "Bearer one"}, {"authorization", "Bearer two"}}, "one"},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_mcp::http_guard::presented_token(c.headers), c.token);

    EXPECT_TRUE(quarn_mcp::http_guard::constant_time_eq("", ""));
    EXPECT_TRUE(quarn_mcp::http_guard::constant_time_eq("abc", "abc"));
    EXPECT_FALSE(quarn_mcp::http_guard::constant_time_eq("abc", "abd"));
    EXPECT_FALSE(quarn_mcp::http_guard::constant_time_eq("abc", "abcd"));

    const auto token = quarn_mcp::session_token::mint_token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(token, quarn_mcp::session_token::mint_token());
}

TEST(McpHttpGuard, RouteTableAndRefusals) {
    const std::string token(32, 't');
    const auto state = quarn_mcp::http::router(
        quarn_mcp::protocol::McpServer(std::make_shared<mcp_test::ScriptedCore>()), token);
    const Headers ok{{"authorization", "Bearer " + token}};
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    struct Case {
        std::string method;
        std::string path;
        Headers headers;
        std::string body;
        unsigned status;
        std::string response;
    };
    const auto refusal = [](std::string_view m) {
        return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":")" + std::string(m) +
               "\"}}";
    };
    const Case cases[] = {
        {"POST", "/mcp", ok, ping, 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {"POST", "/mcp", ok, R"({"jsonrpc":"2.0","method":"x"})", 202, ""},
        {"GET", "/mcp", ok, "", 405, ""},
        {"DELETE", "/mcp", ok, "", 405, ""},
        {"PUT", "/mcp", ok, "", 405, ""},
        {"POST", "/other", ok, ping, 404, ""},
        {"POST", "/mcp", {}, ping, 401, refusal("Unauthorized")},
        {"POST",
         "/mcp",
         {{"authorization", "bearer " + token}},
         ping,
         401,
         refusal("Unauthorized")},
        {"POST", "/mcp", {{"origin", "null"}}, ping, 403, refusal("Origin not allowed")},
        {"POST",
         "/mcp",
         {{"origin", "http://localhost:1"}, ok[0]},
         ping,
         200,
         R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {"POST",
         "/mcp",
         {ok[0], {"mcp-protocol-version", "2025-03-26"}},
         ping,
         200,
         R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {"POST",
         "/mcp",
         {ok[0], {"mcp-protocol-version", "2024-10-07"}},
         ping,
         400,
         refusal("Unsupported MCP-Protocol-Version")},
        {"POST", "/mcp", ok, "\xff", 400, refusal("Body is not UTF-8")},
    };
    for (const auto& c : cases) {
        const auto r = quarn_mcp::http::route(state, c.method, c.path, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.response) << c.method << " " << c.path;
        const auto* allow = quarn_mcp::http_guard::first_header(r.headers, "allow");
        if (c.method == "GET" || c.method == "DELETE") {
            EXPECT_TRUE(allow && *allow == "POST");
        }
        if (c.status == 401) {
            const auto* www = quarn_mcp::http_guard::first_header(r.headers, "www-authenticate");
            EXPECT_TRUE(www && *www == "Bearer");
        }
        if (!c.response.empty()) {
            const auto* type = quarn_mcp::http_guard::first_header(r.headers, "content-type");
            EXPECT_TRUE(type && *type == "application/json");
        }
    }
}

} // namespace
} // namespace http_guard_test
