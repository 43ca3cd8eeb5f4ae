// The bridge against the real Core: the Core harness on a profile whose agent connections are
// on (so the Core writes "agent-endpoint.json") with the fake first-generation engine, the bridge
// pointed at that profile by QUARN_DATA_DIR, and the user's approvals given through the harness's
// gesture road. Takes are held in the engine, so queued entries stay where the test can count
// them.
#include "quarn_mcp/core_client.hpp"

#include "support/bridge.hpp"
#include "support/real_core.hpp"

#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace program_core_test {
namespace {

namespace fs = std::filesystem;
using mcp_test::Child;
using mcp_test::Core;
using mcp_test::HttpConnection;
using quarn_json::Value;

const std::string kProgram = QUARN_MCP_PROGRAM;

// The bridge over standard input and output, one tool call at a time.
class StdioBridge {
public:
    explicit StdioBridge(const fs::path& data)
        : child_({kProgram}, {{"QUARN_DATA_DIR", data.string()}}) {}
    ~StdioBridge() {
        child_.close_input();
        child_.wait();
    }
    Value request(const std::string& method, const std::string& params) {
        const std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                                 R"(,"method":")" + method + R"(","params":)" + params + "}\n";
        child_.write(text);
        auto line = child_.read_line();
        if (!line) throw std::runtime_error("no reply: " + child_.error_text());
        return *quarn_json::parse(*line);
    }
    // The structured content of a tool call.
    Value call(const std::string& tool, const std::string& arguments) {
        auto reply =
            request("tools/call", R"({"name":")" + tool + R"(","arguments":)" + arguments + "}");
        return reply.at("result").at("structuredContent");
    }

private:
    Child child_;
    int id_ = 0;
};

std::string with_id(const std::string& args, const Value& id) {
    return args.substr(0, args.size() - 1) + R"(,"approvalId":)" + quarn_json::to_string(id) + "}";
}

TEST(McpRealCore, WriteToolsWithTheSwitchOffOpenNoApproval) {
    quarn_test::TempDir dir;
    Core core(dir.path(), false);
    ASSERT_TRUE(core.endpoint_written());
    StdioBridge bridge(core.profile());
    const std::pair<std::string, std::string> calls[] = {
        {"generate_song", R"({"prompt":"p","durationSec":6,"preset":"turbo-validated"})"},
        {"cancel_job", "{}"},
        {"split_stems", R"({"trackId":"01hf7yat00aaaaaaaa00000001"})"},
        {"publish_asset", R"({"trackId":"01hf7yat00aaaaaaaa00000001"})"},
    };
    for (const auto& [tool, args] : calls) {
        const auto out = bridge.call(tool, args);
        EXPECT_EQ(out.at("status"), Value("write_disabled")) << tool << quarn_json::to_string(out);
        EXPECT_EQ(out.at("message"),
                  Value("Agent write access is off. Ask the user to turn on \"Let agents make "
                        "changes\" in Quarn Settings; read-only tools still work."));
    }
    auto pending = core.shell("approvals:pending");
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_EQ(quarn_json::to_string(*pending), "[]");
    EXPECT_EQ(core.queue_entries(), 0u);
    // Read tools still work.
    EXPECT_EQ(bridge.call("list_library", "{}").at("status"), Value("ok"));
}

TEST(McpRealCore, ToolsListLibraryAndOneApprovedGenerationOverStdio) {
    quarn_test::TempDir dir;
    Core core(dir.path(), true);
    ASSERT_TRUE(core.endpoint_written());
    StdioBridge bridge(core.profile());

    const auto list = bridge.request("tools/list", "{}");
    EXPECT_EQ(list.at("result").at("tools").get_array().size(), 7u);

    const auto first = bridge.call("list_library", R"({"limit":2})");
    ASSERT_EQ(first.at("status"), Value("ok")) << quarn_json::to_string(first);
    EXPECT_EQ(first.at("data").at("total"), Value(3u));
    EXPECT_EQ(first.at("data").at("tracks").get_array().size(), 2u);
    const auto second = bridge.call("list_library", R"({"limit":2,"offset":2})");
    EXPECT_EQ(second.at("data").at("offset"), Value(2u));
    EXPECT_EQ(second.at("data").at("tracks").get_array().size(), 1u);

    // The Core itself refuses agent writes that carry no consumed approval.
    for (const auto& [channel, args] : std::initializer_list<std::pair<std::string, std::string>>{
             {"queue:enqueue", R"([{"prompt":"p","durationSec":6,"preset":"turbo-validated"}])"},
             {"queue:cancel", "[]"},
             {"stems:split", R"(["01hf7yat00aaaaaaaa00000001"])"}}) {
        auto direct = core.agent(channel, quarn_json::parse(args)->get_array());
        ASSERT_FALSE(direct) << channel;
        EXPECT_TRUE(direct.error().display().starts_with("approval_required:"))
            << channel << ": " << direct.error().display();
    }

    const std::string args =
        R"({"prompt":"glass rain","durationSec":6,"seed":3,"preset":"turbo-validated"})";
    const auto asked = bridge.call("generate_song", args);
    ASSERT_EQ(asked.at("status"), Value("pending_approval")) << quarn_json::to_string(asked);
    EXPECT_EQ(asked.at("requires"), Value("writes"));
    const Value id = asked.at("approvalId");
    ASSERT_TRUE(id.is_string());

    const auto early = bridge.call("generate_song", with_id(args, id));
    EXPECT_EQ(early.at("status"), Value("pending_approval"));
    EXPECT_EQ(early.at("message"),
              Value("Quarn has not recorded the user's approval for this exact request."));
    EXPECT_EQ(core.queue_entries(), 0u);

    ASSERT_TRUE(core.confirm(std::string(id.get_string())));
    // Another request cannot use that approval.
    const auto other = bridge.call(
        "generate_song",
        with_id(R"({"prompt":"glass rain","durationSec":6,"seed":4,"preset":"turbo-validated"})",
                id));
    EXPECT_EQ(other.at("status"), Value("pending_approval"));

    const auto ran = bridge.call("generate_song", with_id(args, id));
    ASSERT_EQ(ran.at("status"), Value("ok")) << quarn_json::to_string(ran);
    EXPECT_EQ(core.queue_entries(), 1u);
    const auto again = bridge.call("generate_song", with_id(args, id));
    EXPECT_EQ(again.at("status"), Value("pending_approval"));
    EXPECT_EQ(again.at("approvalId"), id);
    EXPECT_EQ(core.queue_entries(), 1u);

    const auto status = bridge.call("queue_status", "{}");
    ASSERT_EQ(status.at("status"), Value("ok"));
    const auto& entry = status.at("data").at("entries").at(0);
    EXPECT_EQ(entry.at("request").at("prompt"), Value("glass rain"))
        << quarn_json::to_string(entry);

    // publish_asset: the Core serves no publishing to agents, so it answers at once.
    const auto publish =
        bridge.call("publish_asset", R"({"trackId":"01hf7yat00aaaaaaaa00000001"})");
    EXPECT_EQ(publish.at("status"), Value("error")) << quarn_json::to_string(publish);
    EXPECT_EQ(quarn_json::to_string(*core.shell("approvals:pending")).find("publish_asset"),
              std::string::npos);

    // The audit log holds the calls, without the agent token.
    const std::string audit = quarn_test::read_file(core.profile() / "agent-audit.jsonl");
    const auto endpoint =
        *quarn_json::parse(quarn_test::read_file(core.profile() / "agent-endpoint.json"));
    EXPECT_EQ(audit.find(std::string(endpoint.at("token").get_string())), std::string::npos);
    EXPECT_NE(
        audit.find(R"("status":"pending_approval","approvalId":)" + quarn_json::to_string(id)),
        std::string::npos);
}

TEST(McpRealCore, TwoConcurrentRepeatsOverHttpRunOnce) {
    quarn_test::TempDir dir;
    Core core(dir.path(), true);
    ASSERT_TRUE(core.endpoint_written());
    Child bridge({kProgram, "--http", "0"}, {{"QUARN_DATA_DIR", core.profile().string()}});
    ASSERT_TRUE(bridge.error_contains("/mcp\n"));
    std::smatch m;
    const std::string err = bridge.error_text();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(127\.0\.0\.1:(\d+)/mcp)")));
    const auto port = static_cast<std::uint16_t>(std::stoul(m[1]));
    const std::string token = quarn_test::read_file(core.profile() / "mcp-session-token");
    const auto call = [&](const std::string& tool, const std::string& arguments) {
        HttpConnection c(port);
        auto a = c.request("POST", "/mcp", {{"authorization", "Bearer " + token}},
                           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                               tool + R"(","arguments":)" + arguments + "}}");
        return quarn_json::parse(a.body)->at("result").at("structuredContent");
    };
    const std::string args = R"({"prompt":"twice","durationSec":6,"preset":"turbo-validated"})";
    const auto asked = call("generate_song", args);
    ASSERT_EQ(asked.at("status"), Value("pending_approval")) << quarn_json::to_string(asked);
    const Value id = asked.at("approvalId");
    ASSERT_TRUE(core.confirm(std::string(id.get_string())));

    auto a =
        std::async(std::launch::async, [&] { return call("generate_song", with_id(args, id)); });
    auto b =
        std::async(std::launch::async, [&] { return call("generate_song", with_id(args, id)); });
    const Value results[] = {a.get(), b.get()};
    int ran = 0;
    for (const auto& r : results) {
        if (r.at("status") == Value("ok")) {
            ++ran;
        } else {
            EXPECT_EQ(r.at("status"), Value("pending_approval")) << quarn_json::to_string(r);
            EXPECT_EQ(r.at("message"),
                      Value("Quarn has not recorded the user's approval for this exact request."));
        }
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(core.queue_entries(), 1u);

    // A second generation waits behind the first; cancelling it by its id removes it.
    const std::string later = R"({"prompt":"later","durationSec":6,"preset":"turbo-validated"})";
    const auto asked2 = call("generate_song", later);
    ASSERT_TRUE(core.confirm(std::string(asked2.at("approvalId").get_string())));
    ASSERT_EQ(call("generate_song", with_id(later, asked2.at("approvalId"))).at("status"),
              Value("ok"));
    ASSERT_EQ(core.queue_entries(), 2u);
    const auto snapshot = *core.shell("queue:snapshot");
    std::string waiting;
    for (const auto& e : snapshot.at("entries").get_array())
        if (e.at("status") == Value("pending")) waiting = std::string(e.at("id").get_string());
    ASSERT_FALSE(waiting.empty()) << quarn_json::to_string(snapshot);
    const std::string cancel = R"({"entryId":")" + waiting + R"("})";
    const auto asked3 = call("cancel_job", cancel);
    ASSERT_EQ(asked3.at("requires"), Value("deletes"));
    ASSERT_TRUE(core.confirm(std::string(asked3.at("approvalId").get_string())));
    const auto removed = call("cancel_job", with_id(cancel, asked3.at("approvalId")));
    ASSERT_EQ(removed.at("status"), Value("ok")) << quarn_json::to_string(removed);
    EXPECT_EQ(removed.at("data").at("action"), Value("removed-pending"));
    EXPECT_EQ(core.queue_entries(), 1u);

    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(), 0);
}

// Each bridge is an agent of its own to the Core (the process that holds its connection): one
// that keeps asking fills only its own share of the approvals, so another bridge can still ask;
// a request the user denies makes room for the next.
TEST(McpRealCore, OneBridgeCannotFillTheApprovalsOfEveryOther) {
    quarn_test::TempDir dir;
    Core core(dir.path(), true);
    ASSERT_TRUE(core.endpoint_written());
    StdioBridge greedy(core.profile());
    const auto ask = [](StdioBridge& bridge, int n) {
        return bridge.call("cancel_job", R"({"entryId":"entry-)" + std::to_string(n) + R"("})");
    };
    std::vector<std::string> opened;
    for (int n = 0; n < 8; ++n) {
        const auto asked = ask(greedy, n);
        ASSERT_EQ(asked.at("status"), Value("pending_approval")) << quarn_json::to_string(asked);
        ASSERT_TRUE(asked.at("approvalId").is_string()) << quarn_json::to_string(asked);
        opened.emplace_back(asked.at("approvalId").get_string());
    }
    const auto refused = ask(greedy, 8);
    EXPECT_FALSE(refused.get_object().contains("approvalId")) << quarn_json::to_string(refused);
    EXPECT_EQ(refused.at("message"),
              Value("An approval could not be requested from Quarn Core: too_many_approvals: "
                    "answer or let earlier requests expire"));

    StdioBridge other(core.profile());
    const auto theirs = ask(other, 100);
    EXPECT_TRUE(theirs.at("approvalId").is_string()) << quarn_json::to_string(theirs);

    auto denied = core.shell("approvals:deny", quarn_json::Array{opened.front()});
    ASSERT_TRUE(denied) << denied.error().display();
    const auto again = ask(greedy, 9);
    EXPECT_TRUE(again.at("approvalId").is_string()) << quarn_json::to_string(again);
    auto pending = core.shell("approvals:pending");
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_EQ(pending->get_array().size(), 9u);
}

// One source of many processes: a shell starts ten bridges that ask for eight approvals each
// (eighty in all, more than the 64 the user's list holds). The flood takes every free place and
// sheds its own requests beyond them, so a bridge started elsewhere (by this test) still asks,
// is approved and writes, and the user's list stays at 64.
TEST(McpRealCore, ManyProcessesOfOneSourceCannotKeepAnotherBridgesWriteOut) {
    quarn_test::TempDir dir;
    Core core(dir.path(), true);
    ASSERT_TRUE(core.endpoint_written());
    std::string lines;
    for (int n = 0; n < 8; ++n)
        lines +=
            R"({"jsonrpc":"2.0","id":)" + std::to_string(n + 1) +
            R"(,"method":"tools/call","params":{"name":"cancel_job","arguments":{"entryId":"flood-)" +
            std::to_string(n) + R"("}}})" + "\n";
    const fs::path asks = dir.path() / "asks.jsonl";
    quarn_test::write_file(asks, lines);
    Child flood({"/bin/sh", "-c",
                 R"(i=0; while [ $i -lt 10 ]; do "$0" < "$1" > /dev/null & i=$((i+1)); done; wait)",
                 kProgram, asks.string()},
                {{"QUARN_DATA_DIR", core.profile().string()}});
    flood.close_input();
    ASSERT_EQ(flood.wait(), 0) << flood.error_text();
    auto listed = core.shell("approvals:pending");
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->get_array().size(), 64u);

    StdioBridge bridge(core.profile());
    const std::string args = R"({"prompt":"p","durationSec":6,"preset":"turbo-validated"})";
    const auto asked = bridge.call("generate_song", args);
    ASSERT_EQ(asked.at("status"), Value("pending_approval")) << quarn_json::to_string(asked);
    ASSERT_TRUE(asked.get_object().contains("approvalId")) << quarn_json::to_string(asked);
    ASSERT_TRUE(core.confirm(std::string(asked.at("approvalId").get_string())));
    const auto ran = bridge.call("generate_song", with_id(args, asked.at("approvalId")));
    EXPECT_EQ(ran.at("status"), Value("ok")) << quarn_json::to_string(ran);
    EXPECT_EQ(core.queue_entries(), 1u);
    listed = core.shell("approvals:pending");
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->get_array().size(), 63u);
}

} // namespace
} // namespace program_core_test
