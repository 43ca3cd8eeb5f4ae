// The catalogue as "tools/list" sends it, the argument readers, and what each tool sends to the
// Core and answers, with the Core's side scripted.
#include "quarn_mcp/approval.hpp"
#include "quarn_mcp/tools.hpp"

#include "support/scripted_core.hpp"

#include "quarn_contract/agent.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tools_test {
namespace {

using mcp_test::json;
using mcp_test::ScriptedCore;
using quarn_json::Value;

std::vector<std::string> keys(const quarn_json::Object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o)
        out.emplace_back(kv.key());
    return out;
}

TEST(McpTools, CatalogueListsSevenToolsInOrderWithTheirMembersInOrder) {
    const auto tools = quarn_mcp::tools::tool_definitions();
    std::vector<std::string> names;
    for (const auto& t : tools)
        names.emplace_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"list_capabilities", "generate_song", "queue_status",
                                               "cancel_job", "list_library", "split_stems",
                                               "publish_asset"}));
    for (const auto& t : tools) {
        const auto v = quarn_mcp::tools::to_value(t);
        EXPECT_EQ(keys(v.get_object()), (std::vector<std::string>{"name", "title", "description",
                                                                  "inputSchema", "annotations"}));
        const auto& schema = t.input_schema;
        auto k = keys(schema);
        if (schema.contains("required")) {
            EXPECT_EQ(k, (std::vector<std::string>{"type", "additionalProperties", "required",
                                                   "properties"}));
        } else {
            EXPECT_EQ(k, (std::vector<std::string>{"type", "additionalProperties", "properties"}));
        }
        for (const auto& p : schema.at("properties").get_object()) {
            const auto pk = keys(p.value().get_object());
            EXPECT_EQ(pk.front(), "type") << t.name << "." << p.key();
            if (p.value().get_object().contains("description")) {
                EXPECT_EQ(pk.back(), "description") << t.name << "." << p.key();
            }
        }
        EXPECT_EQ(keys(t.annotations),
                  (std::vector<std::string>{"readOnlyHint", "destructiveHint", "openWorldHint"}));
    }
    const std::string gen = quarn_json::to_string(quarn_mcp::tools::to_value(tools[1]));
    EXPECT_NE(gen.find(R"("durationSec":{"type":"number","exclusiveMinimum":0,)"),
              std::string::npos);
    EXPECT_NE(gen.find(R"("minimum":0,"maximum":4294967295,)"), std::string::npos);
    EXPECT_NE(gen.find(R"("required":["prompt","durationSec","preset"])"), std::string::npos);
    EXPECT_EQ(quarn_json::to_string(Value(tools[0].input_schema)),
              R"({"type":"object","additionalProperties":false,"properties":{}})");
    EXPECT_EQ(quarn_json::to_string(Value(tools[3].annotations)),
              R"({"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})");
}

TEST(McpTools, FindToolIsExactAndReadersFollowTheirRules) {
    for (auto name : {"Generate_song", "generate_song ", ""})
        EXPECT_FALSE(quarn_mcp::tools::find_tool(name)) << name;
    EXPECT_TRUE(quarn_mcp::tools::find_tool("split_stems"));

    const auto picked = quarn_mcp::tools::pick(
        json(R"({"x":1,"lyrics":"l","prompt":"p"})").get_object(), {"prompt", "seed", "lyrics"});
    EXPECT_EQ(quarn_json::to_string(Value(picked)), R"({"prompt":"p","lyrics":"l"})");

    struct Case {
        std::string text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {{"50", 50},   {"50.0", 50}, {"1e3", 1000},
                          {"50.5", {}}, {"-3", {}},   {"\"50\"", {}},
                          {"true", {}}, {"null", {}}, {"1e20", 18446744073709551615ull},
                          {"-0.0", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(quarn_mcp::tools::as_u64(json(c.text)), c.want) << c.text;
}

std::string outcome_text(
    const std::expected<quarn_mcp::tools::ToolOutcome, quarn_mcp::tools::ToolCallError>& r) {
    if (!r) return "refused: " + r.error().display();
    return quarn_json::to_string(Value(r->structured));
}

TEST(McpTools, RefusalsComeBeforeAnyCoreCall) {
    ScriptedCore core;
    auto unknown = quarn_mcp::tools::call_tool(core, "nope", json("{}"));
    EXPECT_EQ(outcome_text(unknown), "refused: Unknown tool: nope");
    auto invalid = quarn_mcp::tools::call_tool(core, "generate_song", json("{}"));
    EXPECT_EQ(outcome_text(invalid),
              "refused: Invalid arguments for generate_song: arguments.prompt is required; "
              "arguments.durationSec is required; arguments.preset is required");
    EXPECT_TRUE(core.calls().empty());
}

TEST(McpTools, ReadToolsMakeOneCallAndNeverAskThePolicy) {
    ScriptedCore core;
    core.reply("planner:capabilities", R"({"jobs":[]})");
    core.reply("queue:snapshot", R"({"entries":[],"activeId":null})");
    quarn_json::Array tracks;
    for (int i = 0; i < 120; ++i)
        tracks.emplace_back(quarn_json::Object{{"id", "t" + std::to_string(i)}});
    core.on("library:list", [tracks](const quarn_json::Array&) { return Value(tracks); });

    EXPECT_EQ(outcome_text(quarn_mcp::tools::call_tool(core, "list_capabilities", json("{}"))),
              R"({"status":"ok","tool":"list_capabilities","data":{"jobs":[]}})");
    EXPECT_EQ(outcome_text(quarn_mcp::tools::call_tool(core, "queue_status", json("{}"))),
              R"({"status":"ok","tool":"queue_status","data":{"entries":[],"activeId":null}})");
    struct Page {
        std::string args;
        std::uint64_t offset;
        std::size_t count;
        std::string first;
    };
    const Page pages[] = {{"{}", 0, 50, "t0"},
                          {R"({"offset":100,"limit":50})", 100, 20, "t100"},
                          {R"({"offset":500})", 500, 0, ""},
                          {R"({"limit":3.0,"offset":1})", 1, 3, "t1"}};
    for (const auto& p : pages) {
        auto r = quarn_mcp::tools::call_tool(core, "list_library", json(p.args));
        ASSERT_TRUE(r) << p.args;
        const auto& data = r->structured.at("data").get_object();
        EXPECT_EQ(data.at("total"), Value(120u)) << p.args;
        EXPECT_EQ(data.at("offset").to_number<std::uint64_t>(), p.offset) << p.args;
        const auto& page = data.at("tracks").get_array();
        EXPECT_EQ(page.size(), p.count) << p.args;
        if (!page.empty()) {
            EXPECT_EQ(page[0].at("id"), Value(p.first)) << p.args;
        }
    }
    for (const auto& c : core.calls())
        EXPECT_EQ(c.args, "[]") << c.channel;
    EXPECT_EQ(core.channels(),
              (std::vector<std::string>{"planner:capabilities", "queue:snapshot", "library:list",
                                        "library:list", "library:list", "library:list"}));
}

TEST(McpTools, WriteSwitchOffAnswersWriteDisabledWithoutAnApprovalRequest) {
    struct Case {
        std::string_view policy; // JSON data, or "" for a failed call
        std::string want_message_end;
    };
    const Case cases[] = {
        {R"({"writeTools":false})", "read-only tools still work."},
        {R"({"writeTools":"yes"})", "read-only tools still work."},
        {"[]", "read-only tools still work."},
        {"", "(The setting could not be read from Quarn Core: Quarn Core is unreachable: gone)"},
    };
    for (const auto& c : cases) {
        ScriptedCore core;
        if (c.policy.empty())
            core.fail("agent:policy", quarn_mcp::core_client::CoreCallError::unreachable("gone"));
        else
            core.reply("agent:policy", std::string(c.policy));
        auto r = quarn_mcp::tools::call_tool(core, "split_stems", json(R"({"trackId":"t1"})"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->structured.at("status"), Value("write_disabled"));
        EXPECT_TRUE(r->is_error);
        const std::string message(r->structured.at("message").get_string());
        EXPECT_TRUE(message.starts_with("Agent write access is off. Ask the user to turn on "
                                        "\"Let agents make changes\" in Quarn Settings;"))
            << message;
        EXPECT_TRUE(message.ends_with(c.want_message_end)) << message;
        EXPECT_EQ(core.channels(), std::vector<std::string>{"agent:policy"});
    }
    ScriptedCore gone;
    gone.fail("agent:policy", quarn_mcp::core_client::CoreCallError::not_connected());
    auto r = quarn_mcp::tools::call_tool(gone, "cancel_job", json("{}"));
    EXPECT_EQ(r->structured.at("message"), Value("Open Quarn and turn on Agent connections"));
}

// A Core whose switch is on and whose ledger answers as scripted.
ScriptedCore& writable(ScriptedCore& core) {
    core.reply("agent:policy", R"({"writeTools":true})");
    return core;
}

// The bridge reaches the Core only through the one table of who may write what: each tool's
// calls, opening its approval and running after it, are on the approval channels or the
// channels of its own row, and the catalogue's tools and read-only hints are the table's.
TEST(McpTools, EveryToolCallsOnlyTheChannelsOfItsRow) {
    const auto catalogue = quarn_mcp::tools::tool_definitions();
    ASSERT_EQ(catalogue.size(), std::size(quarn_contract::agent::kToolAccess));
    const std::map<std::string_view, std::vector<std::string>> arguments{
        {"list_capabilities", {"{}"}},
        {"generate_song",
         {R"({"prompt":"p","durationSec":6,"preset":"x"})",
          R"({"prompt":"p","durationSec":6,"preset":"x","cloudProvider":"c"})"}},
        {"queue_status", {"{}"}},
        {"cancel_job", {"{}", R"({"entryId":"q1"})", R"({"entryId":"q2"})"}},
        {"list_library", {"{}"}},
        {"split_stems", {R"({"trackId":"t"})"}},
        {"publish_asset", {R"({"trackId":"t"})"}},
    };
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const auto& row = quarn_contract::agent::kToolAccess[i];
        const auto& tool = catalogue[i];
        ASSERT_EQ(tool.name, row.tool);
        EXPECT_EQ(tool.annotations.at("readOnlyHint"), Value(row.writes.empty())) << row.tool;
        std::vector<std::string_view> allowed(row.reads.begin(), row.reads.end());
        allowed.insert(allowed.end(), row.writes.begin(), row.writes.end());
        if (!row.writes.empty())
            allowed.insert(allowed.end(), std::begin(quarn_contract::agent::kApprovalChannels),
                           std::end(quarn_contract::agent::kApprovalChannels));
        std::set<std::string> wrote;
        for (const auto& text : arguments.at(row.tool)) {
            // Asked first, then repeated with the approval the user gave (read tools take none).
            for (const bool approved : {false, true}) {
                if (approved && row.writes.empty()) continue;
                ScriptedCore core;
                writable(core).reply("approvals:request", R"({"approvalId":"a1"})");
                core.reply("approvals:consume", R"({"approved":true})");
                core.reply(
                    "queue:snapshot",
                    R"({"activeId":"q1","entries":[{"id":"q1","status":"running"},{"id":"q2","status":"pending"}]})");
                for (const auto channel : row.writes)
                    core.on(std::string(channel), [approved](const quarn_json::Array& args) {
                        if (approved && !args.empty())
                            return quarn_mcp::core_client::CoreResult(Value(true));
                        return quarn_mcp::core_client::CoreResult(
                            std::unexpected(quarn_mcp::core_client::CoreCallError::channel(
                                "approval_required: an agent write needs a consumed approval")));
                    });
                core.reply("planner:capabilities", "{}");
                core.reply("library:list", "[]");
                auto args = json(text);
                if (approved) args.get_object().emplace("approvalId", "a1");
                auto r = quarn_mcp::tools::call_tool(core, row.tool, args);
                ASSERT_TRUE(r) << row.tool << " " << text;
                EXPECT_FALSE(r->is_error) << outcome_text(r);
                for (const auto& channel : core.channels()) {
                    EXPECT_NE(std::find(allowed.begin(), allowed.end(), channel), allowed.end())
                        << row.tool << " " << text << " calls " << channel;
                    if (approved && std::find(row.writes.begin(), row.writes.end(), channel) !=
                                        row.writes.end())
                        wrote.insert(channel);
                }
            }
        }
        // Every write channel of the row is one the tool does run once approved.
        EXPECT_EQ(wrote, std::set<std::string>(row.writes.begin(), row.writes.end())) << row.tool;
    }
}

TEST(McpTools, FirstWriteCallOpensAnApprovalAndRunsNothing) {
    ScriptedCore core;
    writable(core).reply("approvals:request",
                         R"({"approvalId":"0123456789abcdef0123456789abcdef","status":"pending"})");
    const auto args = json(R"({"prompt":"p","durationSec":30,"preset":"fast","seed":7})");
    auto r = quarn_mcp::tools::call_tool(core, "generate_song", args);
    ASSERT_TRUE(r);
    const std::string hash = quarn_mcp::approval::request_hash("generate_song", args.get_object());
    EXPECT_EQ(
        outcome_text(r),
        R"({"status":"pending_approval","tool":"generate_song","requires":"writes","requestHash":")" +
            hash +
            R"(","approvalId":"0123456789abcdef0123456789abcdef","message":"The user must approve this request in Quarn before it runs."})");
    EXPECT_FALSE(r->is_error);
    const auto calls = core.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].channel, "approvals:request");
    EXPECT_EQ(
        calls[1].args,
        R"([{"tool":"generate_song","requestHash":")" + hash +
            R"x(","summary":"Generate a song on this machine (preset fast)","arguments":{"prompt":"p","durationSec":30,"preset":"fast","seed":7}}])x");
}

TEST(McpTools, ApprovedRepeatsSendTheSharedCallWithATrailingApprovalId) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string tool;
        std::string args; // without approvalId
        std::string channel;
        std::string sent;
    };
    const Case cases[] = {
        {"generate_song", R"({"prompt":"p","durationSec":30,"preset":"fast"})", "queue:enqueue",
         R"([{"prompt":"p","durationSec":30,"preset":"fast"},{"approvalId":")" + id + R"("}])"},
        {"generate_song", R"({"cloudProvider":"c1","prompt":"p","durationSec":30,"preset":"fast"})",
         "queue:enqueue",
         R"([{"prompt":"p","durationSec":30,"preset":"fast"},{"cloudProvider":"c1","approvalId":")" +
             id + R"("}])"},
        {"split_stems", R"({"trackId":"t1"})", "stems:split",
         R"(["t1",{"approvalId":")" + id + R"("}])"},
        {"split_stems", R"({"trackId":"t1","providerId":"p2"})", "stems:split",
         R"(["t1","p2",{"approvalId":")" + id + R"("}])"},
        {"cancel_job", "{}", "queue:cancel", R"([{"approvalId":")" + id + R"("}])"},
    };
    for (const auto& c : cases) {
        ScriptedCore core;
        writable(core).reply("approvals:consume", R"({"approved":true})");
        core.reply(c.channel, R"({"ok":1})");
        auto args = json(c.args);
        args.get_object().emplace("approvalId", id);
        auto r = quarn_mcp::tools::call_tool(core, c.tool, args);
        ASSERT_TRUE(r) << c.tool;
        EXPECT_EQ(r->structured.at("status"), Value("ok")) << outcome_text(r);
        const auto calls = core.calls();
        ASSERT_EQ(calls.size(), 3u) << c.tool;
        EXPECT_EQ(calls[1].args,
                  R"([{"approvalId":")" + id + R"(","tool":")" + c.tool + R"(","requestHash":")" +
                      quarn_mcp::approval::request_hash(c.tool, json(c.args).get_object()) +
                      R"("}])");
        EXPECT_EQ(calls[2].channel, c.channel) << c.tool;
        EXPECT_EQ(calls[2].args, c.sent) << c.tool;
    }
}

TEST(McpTools, ConsumeVerdictsBecomePendingOrDenied) {
    const std::string id = "abc";
    struct Case {
        std::string verdict; // "" for a failed call
        std::string status;
        std::string message;
    };
    const Case cases[] = {
        {R"({"approved":false,"reason":"not_confirmed: the user has not approved this request"})",
         "pending_approval", "Quarn has not recorded the user's approval for this exact request."},
        {R"({"approved":false,"reason":"already_used: an approval is single use"})",
         "pending_approval", "Quarn has not recorded the user's approval for this exact request."},
        {R"({"approved":false})", "pending_approval",
         "Quarn has not recorded the user's approval for this exact request."},
        {R"({"approved":false,"reason":"approval_denied: the user denied this request in Quarn"})",
         "approval_denied",
         "Denied by the user in Quarn. This request will not run; do not retry it with this "
         "approvalId. Ask the user before requesting it again."},
        {"", "pending_approval",
         "The approval could not be verified with Quarn Core: Quarn Core is unreachable: gone"},
    };
    for (const auto& c : cases) {
        ScriptedCore core;
        writable(core);
        if (c.verdict.empty())
            core.fail("approvals:consume",
                      quarn_mcp::core_client::CoreCallError::unreachable("gone"));
        else
            core.reply("approvals:consume", c.verdict);
        auto r = quarn_mcp::tools::call_tool(core, "split_stems",
                                             json(R"({"trackId":"t1","approvalId":"abc"})"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->structured.at("status"), Value(c.status)) << c.verdict;
        EXPECT_EQ(r->structured.at("approvalId"), Value(id)) << c.verdict;
        EXPECT_EQ(r->structured.at("message"), Value(c.message)) << c.verdict;
        EXPECT_EQ(core.channels(), (std::vector<std::string>{"agent:policy", "approvals:consume"}));
    }
    // A malformed id is refused without any approvals call; 128 letters are sent.
    ScriptedCore core;
    writable(core).reply("approvals:consume", R"({"approved":false})");
    auto blank = quarn_mcp::tools::call_tool(core, "split_stems",
                                             json(R"({"trackId":"t1","approvalId":"a b"})"));
    EXPECT_EQ(blank->structured.at("message"), Value("approvalId is not a valid approval id."));
    EXPECT_FALSE(blank->structured.contains("approvalId"));
    EXPECT_EQ(core.channels(), std::vector<std::string>{"agent:policy"});
    auto letters = quarn_mcp::tools::call_tool(
        core, "split_stems",
        json(R"({"trackId":"t1","approvalId":")" + std::string(128, 'a') + "\"}"));
    EXPECT_TRUE(letters);
    EXPECT_EQ(core.channels().back(), "approvals:consume");
}

TEST(McpTools, CancelJobChoosesFromTheSnapshot) {
    const std::string snapshot =
        R"({"activeId":"q2","entries":[{"id":"q1","status":"done"},{"id":"q2","status":"running"},)"
        R"({"id":"q3","status":"pending"},{"id":"q4","status":"running"},{"id":"q5"}]})";
    struct Case {
        std::string entry;
        std::string status;
        std::string detail; // the action, or the error text
        std::vector<std::string> channels_after_consume;
    };
    const Case cases[] = {
        {"q2", "ok", "cancelled-active", {"queue:snapshot", "queue:cancel"}},
        {"q3", "ok", "removed-pending", {"queue:snapshot", "queue:remove"}},
        {"q1", "error", "Queue entry q1 is already done", {"queue:snapshot"}},
        {"q4",
         "error",
         "Queue entry q4 is running but is not the active entry",
         {"queue:snapshot"}},
        {"q5", "error", "Queue entry q5 is already ", {"queue:snapshot"}},
        {"q9", "error", "No queue entry with id q9", {"queue:snapshot"}},
    };
    for (const auto& c : cases) {
        ScriptedCore core;
        writable(core).reply("approvals:consume", R"({"approved":true})");
        core.reply("queue:snapshot", snapshot);
        core.reply("queue:cancel", "true");
        core.reply("queue:remove", "true");
        auto r = quarn_mcp::tools::call_tool(
            core, "cancel_job", json(R"({"entryId":")" + c.entry + R"(","approvalId":"id1"})"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->structured.at("status"), Value(c.status)) << c.entry;
        if (c.status == "ok") {
            EXPECT_EQ(r->structured.at("data").at("action"), Value(c.detail));
            EXPECT_EQ(r->structured.at("data").at("entryId"), Value(c.entry));
        } else {
            EXPECT_EQ(r->structured.at("error"), Value(c.detail));
        }
        auto channels = core.channels();
        channels.erase(channels.begin(), channels.begin() + 2);
        EXPECT_EQ(channels, c.channels_after_consume) << c.entry;
        const auto calls = core.calls();
        if (c.detail == "removed-pending") {
            EXPECT_EQ(calls.back().args, R"(["q3",{"approvalId":"id1"}])");
        }
        if (c.detail == "cancelled-active") {
            EXPECT_EQ(calls.back().args, R"([{"approvalId":"id1"}])");
        }
    }
}

TEST(McpTools, PublishAnswersTheCoresRefusalAtOnceWithoutAnApproval) {
    ScriptedCore core;
    writable(core).fail("zd:publish", quarn_mcp::core_client::CoreCallError::channel(
                                          "an agent token cannot call zd:publish"));
    auto r = quarn_mcp::tools::call_tool(core, "publish_asset", json(R"({"trackId":"t1"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(
        outcome_text(r),
        R"({"status":"error","tool":"publish_asset","error":"an agent token cannot call zd:publish"})");
    EXPECT_EQ(core.channels(), (std::vector<std::string>{"agent:policy", "zd:publish"}));
    EXPECT_EQ(core.calls().back().args, "[]");

    // A Core that serves it refuses the bare call for its missing approval: the approval follows.
    ScriptedCore serving;
    writable(serving).fail("zd:publish",
                           quarn_mcp::core_client::CoreCallError::channel(
                               "approval_required: an agent write needs a consumed approval"));
    serving.reply("approvals:request", R"({"approvalId":"a1"})");
    auto pending =
        quarn_mcp::tools::call_tool(serving, "publish_asset", json(R"({"trackId":"t1"})"));
    EXPECT_EQ(pending->structured.at("status"), Value("pending_approval"));
    EXPECT_EQ(pending->structured.at("requires"), Value("publishes"));
}

TEST(McpTools, CoreTextsAndDataAreRedacted) {
    ScriptedCore core;
    core.secrets_ = {"agent-token-123"};
    core.reply("queue:snapshot", R"({"note":"with agent-token-123 inside","apiKey":"k","n":1})");
    core.fail("planner:capabilities",
              quarn_mcp::core_client::CoreCallError::channel("bad agent-token-123"));
    EXPECT_EQ(
        outcome_text(quarn_mcp::tools::call_tool(core, "queue_status", json("{}"))),
        R"({"status":"ok","tool":"queue_status","data":{"note":"with [redacted] inside","apiKey":"[redacted]","n":1}})");
    EXPECT_EQ(outcome_text(quarn_mcp::tools::call_tool(core, "list_capabilities", json("{}"))),
              R"({"status":"error","tool":"list_capabilities","error":"bad [redacted]"})");
}

} // namespace
} // namespace tools_test
