// The JSON-RPC handler: one received text in, at most one reply out, and the audit lines of
// tool calls.
#include "quarn_mcp/audit.hpp"
#include "quarn_mcp/protocol.hpp"

#include "support/scripted_core.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace protocol_test {
namespace {

using mcp_test::json;

class MemorySink final : public quarn_mcp::audit::AuditSink {
public:
    std::optional<std::string> append(const quarn_json::Value& line) override {
        lines.push_back(line);
        return std::nullopt;
    }
    std::vector<quarn_json::Value> lines;
};

struct Fixture {
    std::shared_ptr<mcp_test::ScriptedCore> core = std::make_shared<mcp_test::ScriptedCore>();
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    quarn_mcp::protocol::McpServer server =
        quarn_mcp::protocol::McpServer(core).with_audit(quarn_mcp::audit::Audit(sink));

    std::string reply(std::string_view text) const {
        auto r = server.handle_text(text);
        return r ? quarn_json::to_string(*r) : "(none)";
    }
};

TEST(McpProtocol, MessagesGetTheirRepliesOrNone) {
    const std::string invalid =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":null})",
         R"({"jsonrpc":"2.0","id":"a","result":{}})"},
        {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":2.5,"result":{}})"},
        {R"({"id":1,"method":"ping"})", invalid},
        {R"({"jsonrpc":2,"id":1,"method":"ping"})", invalid},
        {R"({"jsonrpc":"2.00","id":1,"method":"ping"})", invalid},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", invalid},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"queue_status"}})", "(none)"},
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", "(none)"},
        {R"({"jsonrpc":"2.0","id":3})", invalid},
        {R"({"jsonrpc":"2.0","id":4,"method":7})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {R"({"jsonrpc":"2.0","method":7})", invalid},
        {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":[]})",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"params must be an object"}})"},
        {R"({"jsonrpc":"2.0","method":"ping","params":[]})", "(none)"},
        {R"({"jsonrpc":"2.0","id":6,"method":"Ping"})",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"notifications/initialized"})",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found: notifications/initialized"}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"protocolVersion is required"}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":5}})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"protocolVersion is required"}})"},
        {"[]", invalid},
        {"[1]", "[" + invalid + "]"},
        {"[[]]", "[" + invalid + "]"},
        {R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])", "(none)"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"b"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
         R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{}}])"},
        {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
    };
    Fixture f;
    for (const auto& c : cases)
        EXPECT_EQ(f.reply(c.text), c.want) << c.text;
    EXPECT_TRUE(f.core->calls().empty());
    EXPECT_TRUE(f.sink->lines.empty());
}

TEST(McpProtocol, InitializeEchoesKnownVersionsOnly) {
    Fixture f;
    for (auto [asked, answered] : std::initializer_list<std::pair<std::string, std::string>>{
             {"2024-11-05", "2024-11-05"},
             {"2025-03-26", "2025-03-26"},
             {"1999-01-01", "2025-06-18"},
             {"2025-06-18 ", "2025-06-18"}}) {
        auto r = f.server.handle_text(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
            asked + R"("}})");
        ASSERT_TRUE(r);
        const auto& result = r->at("result");
        EXPECT_EQ(result.at("protocolVersion"), quarn_json::Value(answered)) << asked;
        EXPECT_EQ(quarn_json::to_string(result.at("capabilities")),
                  R"({"tools":{"listChanged":false}})");
        EXPECT_EQ(quarn_json::to_string(result.at("serverInfo")),
                  R"({"name":"quarn-mcp","title":"Quarn","version":"0.0.1"})");
        EXPECT_EQ(result.at("instructions").get_string().size(), 648u);
    }
    auto list = f.server.handle_text(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at("result").get_object().size(), 1u);
    EXPECT_EQ(list->at("result").at("tools").get_array().size(), 7u);
}

TEST(McpProtocol, ToolCallsAreAnsweredAndAudited) {
    Fixture f;
    f.core->secrets_ = {"core-secret"};
    f.core->reply("queue:snapshot", R"({"entries":[]})");
    f.core->reply("agent:policy", R"({"writeTools":true})");
    f.core->reply("approvals:request", R"({"approvalId":"a1"})");
    struct Case {
        std::string params;
        std::string reply;
        std::string audit; // status, tool, approval id
    };
    const Case cases[] = {
        {R"({"name":5})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name is required"}})",
         "invalid_params null null"},
        {R"({"name":"nope"})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: nope"}})",
         "unknown_tool nope null"},
        {R"({"name":"list_library","arguments":{"limit":0}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid arguments for list_library: arguments.limit must be at least 1"}})",
         "invalid_arguments list_library null"},
        {R"({"name":"queue_status","arguments":null})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"status\":\"ok\",\"tool\":\"queue_status\",\"data\":{\"entries\":[]}}"}],"structuredContent":{"status":"ok","tool":"queue_status","data":{"entries":[]}},"isError":false}})",
         "ok queue_status null"},
        {R"({"name":"split_stems","arguments":{"trackId":"t1"}})", "",
         "pending_approval split_stems a1"},
    };
    for (const auto& c : cases) {
        const auto before = f.sink->lines.size();
        const std::string got =
            f.reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + c.params + "}");
        if (!c.reply.empty()) {
            EXPECT_EQ(got, c.reply) << c.params;
        }
        ASSERT_EQ(f.sink->lines.size(), before + 1) << c.params;
        const auto& line = f.sink->lines.back();
        const auto text = [](const quarn_json::Value& v) {
            return v.is_string() ? std::string(v.get_string()) : quarn_json::to_string(v);
        };
        EXPECT_EQ(text(line.at("status")) + " " + text(line.at("tool")) + " " +
                      text(line.at("approvalId")),
                  c.audit)
            << c.params;
        EXPECT_EQ(line.at("transport"), quarn_json::Value("stdio"));
    }
}

TEST(McpProtocol, RefusedHttpRequestsAreAuditedWithoutTheToken) {
    Fixture f;
    const auto server = f.server.with_transport(quarn_mcp::audit::Transport::Http);
    server.audit_unauthorized(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"generate_song"}})",
        true);
    server.audit_unauthorized("not json \xff", false);
    ASSERT_EQ(f.sink->lines.size(), 2u);
    EXPECT_EQ(quarn_json::to_string(f.sink->lines[0].at("args")), R"({"token":"[redacted]"})");
    EXPECT_EQ(f.sink->lines[0].at("tool"), quarn_json::Value("generate_song"));
    EXPECT_EQ(f.sink->lines[0].at("status"), quarn_json::Value("unauthorized"));
    EXPECT_EQ(f.sink->lines[0].at("transport"), quarn_json::Value("http"));
    EXPECT_EQ(quarn_json::to_string(f.sink->lines[1].at("args")), "{}");
    EXPECT_TRUE(f.sink->lines[1].at("tool").is_null());
}

} // namespace
} // namespace protocol_test
