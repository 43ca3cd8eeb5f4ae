#include "quarn_contract/agent.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace agent_test {

namespace {

using namespace quarn_contract::agent;
using quarn_contract::digest::sha256_hex;
using quarn_json::from_text;

Object object_of(const char* text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    return v->get_object();
}

std::string canonical(const char* text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    std::string out;
    write_canonical(*v, out);
    return out;
}

TEST(RequestHash, HashesTheCanonicalTextOfToolAndArguments) {
    const std::string expected_text = R"({"arguments":{},"tool":"t"})";
    ASSERT_EQ(expected_text.size(), 27u);
    EXPECT_EQ(request_hash("t", Object{}), sha256_hex(expected_text));
    EXPECT_EQ(request_hash("t", Object{}).size(), 64u);

    // insertion order plays no part
    EXPECT_EQ(request_hash("x", object_of(R"({"b":1,"a":2})")),
              request_hash("x", object_of(R"({"a":2,"b":1})")));
    // an integer and a double of the same value hash differently
    EXPECT_NE(request_hash("x", object_of(R"({"n":1})")),
              request_hash("x", object_of(R"({"n":1.0})")));
    // the tool name is part of the hash
    EXPECT_NE(request_hash("x", Object{}), request_hash("y", Object{}));
    const std::string with_args =
        R"({"arguments":{"a":[1,2.5,null,true],"z":"\n"},"tool":"generate_song"})";
    EXPECT_EQ(request_hash("generate_song", object_of(R"({"z":"\n","a":[1,2.5,null,true]})")),
              sha256_hex(with_args));
}

TEST(RequestHash, CanonicalTextTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"b":1,"B":2,"a":3,"ab":4})", R"({"B":2,"a":3,"ab":4,"b":1})"},
        // UTF-8 byte order: U+10000 (F0 ...) sorts after U+FFFD (EF ...)
        {"{\"\xF0\x90\x80\x80\":1,\"\xEF\xBF\xBD\":2}",
         "{\"\xEF\xBF\xBD\":2,\"\xF0\x90\x80\x80\":1}"},
        {R"({"a":{"d":1,"c":[{"f":1,"e":2}]}})", R"({"a":{"c":[{"e":2,"f":1}],"d":1}})"},
        {R"(["\n\u001f","é/",1.5e-7,-0,10000000000000000])",
         "[\"\\n\\u001f\",\"é/\",1.5e-7,-0.0,10000000000000000]"},
        {R"(  [ 1 , { } , [ ] ]  )", R"([1,{},[]])"},
        {"\"\x7f\"", "\"\x7f\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonical(c.in), c.out) << c.in;
}

TEST(AgentRecords, PolicyRefusesUnknownKeys) {
    auto p = from_text<AgentPolicy>(R"({"writeTools":true})");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->write_tools);
    auto extra = from_text<AgentPolicy>(R"({"writeTools":true,"WriteTools":false})");
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().message, "unknown field `WriteTools`, expected `writeTools`");
    // refused as soon as the key is reached, also from a parsed value
    auto v = quarn_json::parse(R"({"other":1,"writeTools":"yes"})");
    auto from_value = quarn_json::from_value<AgentPolicy>(*v);
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().display(), "unknown field `other`, expected `writeTools`");
    auto wrong = from_text<AgentPolicy>(R"({"writeTools":1})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(quarn_json::to_text(AgentPolicy{true}), R"({"writeTools":true})");
}

TEST(AgentRecords, RequestsAndConsumes) {
    auto r = from_text<ApprovalRequest>(R"({"tool":"t","requestHash":"h","summary":"s","more":1})");
    ASSERT_OK(r);
    EXPECT_TRUE(r->arguments.empty());

    auto with_args = from_text<ApprovalRequest>(R"(["t","h","s",{"x":1}])");
    ASSERT_TRUE(with_args);
    EXPECT_EQ(with_args->arguments.at("x").as_uint64(), 1u);
    // the trailing optional "arguments" may be left off the array form, nothing else
    EXPECT_TRUE(from_text<ApprovalRequest>(R"(["t","h","s"])"));
    auto short_array = from_text<ApprovalRequest>(R"(["t","h"])");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message,
              "invalid length 2, expected struct ApprovalRequest with 4 elements");
    auto long_array = from_text<ApprovalRequest>(R"(["t","h","s",{},5])");
    ASSERT_FALSE(long_array);
    EXPECT_EQ(long_array.error().message, "invalid length 5, expected fewer elements in array");

    auto not_object = from_text<ApprovalRequest>(
        R"({"tool":"t","requestHash":"h","summary":"s","arguments":[]})");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().message, "invalid type: sequence, expected a map");
    auto twice =
        from_text<ApprovalConsume>(R"({"approvalId":"a","tool":"t","tool":"u","requestHash":"h"})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate field `tool`");
    auto missing = from_text<ApprovalConsume>(R"({"approvalId":"a","tool":"t"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `requestHash`");
}

TEST(AgentRecords, AnswersAreWrittenInTableOrder) {
    EXPECT_EQ(quarn_json::to_text(ApprovalVerdict{true, std::nullopt}), R"({"approved":true})");
    EXPECT_EQ(quarn_json::to_text(ApprovalVerdict{false, "hash_mismatch: the request changed"}),
              R"({"approved":false,"reason":"hash_mismatch: the request changed"})");
    EXPECT_EQ(quarn_json::to_text(ApprovalTicket{"id1"}),
              R"({"approvalId":"id1","status":"pending","expiresInSec":600})");
    EXPECT_EQ(quarn_json::to_text(PendingApproval{"id1", "t", "s", true, 0, "Run t once"}),
              R"({"approvalId":"id1","tool":"t","summary":"s","confirmed":true,"expiresInSec":0,)"
              R"("request":"Run t once"})");
}

std::string calls_text(const std::vector<ToolCall>& calls) {
    std::string out;
    for (const auto& c : calls) {
        out += c.channel + quarn_json::to_string(Value(c.args));
        if (c.active_entry) out += " while " + *c.active_entry + " is active";
        out += ";";
    }
    return out;
}

TEST(AgentToolCalls, EachToolMapsToTheChannelCallsItMayMake) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* calls;
    };
    const Case cases[] = {
        // Only the five request members, in the queue's order; no route without a provider.
        {"generate_song", R"({"seed":3,"preset":"fast","prompt":"p","limit":1})",
         R"(queue:enqueue[{"prompt":"p","seed":3,"preset":"fast"}];)"},
        {"generate_song", R"({"prompt":"p","lyrics":null,"cloudProvider":null})",
         R"(queue:enqueue[{"prompt":"p","lyrics":null},{"cloudProvider":null}];)"},
        {"generate_song", "{}", "queue:enqueue[{}];"},
        {"split_stems", R"({"trackId":"t1"})", R"(stems:split["t1"];)"},
        {"split_stems", R"({"trackId":"t1","providerId":"p"})", R"(stems:split["t1","p"];)"},
        {"split_stems", "{}", "stems:split[null];"},
        {"cancel_job", "{}", "queue:cancel[];"},
        {"cancel_job", R"({"entryId":7})", "queue:cancel[];"},
        {"cancel_job", R"({"entryId":"q1"})",
         R"(queue:remove["q1"];queue:cancel[] while q1 is active;)"},
        {"publish_asset", R"({"tags":["a"],"trackId":"t","other":1})",
         R"(zd:publish[{"trackId":"t","tags":["a"]}];)"},
        {"list_library", R"({"limit":5})", ""},
        {"queue_status", "{}", ""},
        {"no_such_tool", "{}", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calls_text(tool_calls(c.tool, object_of(c.arguments))), c.calls)
            << c.tool << " " << c.arguments;
}

// The table of who may write what against the calls the tools make: a write tool's every call
// is on one of its write channels and each of those is reached by some call; a read tool makes
// no call that spends an approval and decides nothing.
TEST(AgentAccess, EveryToolsCallsAreOnTheWriteChannelsOfItsRow) {
    struct Case {
        const char* tool;
        std::vector<const char*> arguments;
    };
    const Case cases[] = {
        {"list_capabilities", {"{}"}},
        {"generate_song", {R"({"prompt":"p"})", R"({"prompt":"p","cloudProvider":"c"})"}},
        {"queue_status", {"{}"}},
        {"cancel_job", {"{}", R"({"entryId":"q1"})"}},
        {"list_library", {R"({"limit":2})"}},
        {"split_stems", {R"({"trackId":"t"})", R"({"trackId":"t","providerId":"p"})"}},
        {"publish_asset", {R"({"trackId":"t"})"}},
    };
    ASSERT_EQ(std::size(cases), std::size(kToolAccess));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& row = kToolAccess[i];
        const auto& c = cases[i];
        ASSERT_EQ(row.tool, c.tool);
        EXPECT_EQ(tool_access(c.tool), &row);
        EXPECT_EQ(read_only_tool(c.tool), row.writes.empty()) << c.tool;
        EXPECT_EQ(deciding_arguments(c.tool).empty(), row.writes.empty()) << c.tool;
        // The calls' channels are copied: each list of calls ends with its arguments' turn.
        std::vector<std::string> reached;
        for (const char* arguments : c.arguments)
            for (const auto& call : tool_calls(c.tool, object_of(arguments))) {
                EXPECT_NE(std::find(row.writes.begin(), row.writes.end(), call.channel),
                          row.writes.end())
                    << c.tool << " calls " << call.channel;
                reached.emplace_back(call.channel);
            }
        for (auto channel : row.writes) {
            EXPECT_NE(std::find(reached.begin(), reached.end(), channel), reached.end())
                << c.tool << " never calls " << channel;
            EXPECT_TRUE(write_channel(channel)) << channel;
        }
    }
    // Names no tool has are write tools of no row: the bridge asks before running them.
    for (const char* name : {"no_such_tool", "Queue_status", "queue_status ", ""}) {
        EXPECT_EQ(tool_access(name), nullptr) << name;
        EXPECT_FALSE(read_only_tool(name)) << name;
    }
}

TEST(AgentAccess, OnlyTheTablesChannelsAreOpenToAgentsAndOnlyItsWritesSpendApprovals) {
    const std::vector<std::string_view> writes{"queue:enqueue", "queue:remove", "queue:cancel",
                                               "stems:split", "zd:publish"};
    for (auto channel : agent_channels()) {
        EXPECT_TRUE(agent_channel(channel)) << channel;
        EXPECT_EQ(write_channel(channel),
                  std::find(writes.begin(), writes.end(), channel) != writes.end())
            << channel;
    }
    for (const char* near :
         {"approvals:deny", "approvals:confirm", "approvals:pending", "agent:set-policy",
          "Queue:snapshot", "queue:snapshot ", "library:reveal", "zd:publish:all", ""}) {
        EXPECT_FALSE(agent_channel(near)) << near;
        EXPECT_FALSE(write_channel(near)) << near;
    }
    for (auto channel : kApprovalChannels)
        EXPECT_FALSE(write_channel(channel)) << channel;
}

TEST(AgentToolCalls, ACallIsTheSameOnlyWithTheSameChannelAndValues) {
    const auto calls = tool_calls("generate_song", object_of(R"({"prompt":"p","seed":1})"));
    ASSERT_EQ(calls.size(), 1u);
    auto args = [](const char* text) { return quarn_json::parse(text)->get_array(); };
    EXPECT_TRUE(same_call(calls[0], "queue:enqueue", args(R"([{"seed":1,"prompt":"p"}])")));
    EXPECT_FALSE(same_call(calls[0], "queue:enqueue-takes", args(R"([{"prompt":"p","seed":1}])")));
    EXPECT_FALSE(same_call(calls[0], "queue:enqueue", args(R"([{"prompt":"p","seed":1.0}])")));
    EXPECT_FALSE(same_call(calls[0], "queue:enqueue", args(R"([{"prompt":"p","seed":2}])")));
    EXPECT_FALSE(same_call(calls[0], "queue:enqueue", args(R"([{"prompt":"p"}])")));
    EXPECT_FALSE(same_call(calls[0], "queue:enqueue", args(R"([{"prompt":"p","seed":1},{}])")));
    EXPECT_FALSE(same_call(calls[0], "queue:enqueue", args("[]")));
}

} // namespace

} // namespace agent_test
