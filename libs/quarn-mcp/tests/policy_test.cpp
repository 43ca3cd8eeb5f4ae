// Which calls need which approval, what the user is shown, and the request hash that binds an
// approval to one exact request.
#include "quarn_mcp/approval.hpp"
#include "quarn_mcp/policy.hpp"

#include "support/scripted_core.hpp"

#include <gtest/gtest.h>

namespace policy_test {
namespace {

using mcp_test::json;

TEST(McpPolicy, ReasonsAndSummariesFollowTheCall) {
    struct Case {
        std::string tool;
        std::string args;
        std::optional<std::string> reason;
        std::string summary;
    };
    const Case cases[] = {
        {"generate_song", R"({"preset":"fast"})", "writes",
         "Generate a song on this machine (preset fast)"},
        {"generate_song", R"({"preset":"fast","cloudProvider":"p1"})", "spends money",
         "Generate a song with paid cloud provider p1 (preset fast)"},
        {"generate_song", R"({"cloudProvider":null})", "spends money",
         "Generate a song with paid cloud provider  (preset )"},
        {"cancel_job", "{}", "deletes", "Cancel the generation running now"},
        {"cancel_job", R"({"entryId":"q1"})", "deletes", "Cancel or remove queue entry q1"},
        {"publish_asset", R"({"trackId":"t1"})", "publishes",
         "Publish track t1 to the Zandrel asset store"},
        {"split_stems", R"({"trackId":"t1"})", "writes", "Split track t1 into stems"},
        {"list_library", "{}", std::nullopt, "list_library"},
        {"queue_status", "{}", std::nullopt, "queue_status"},
        {"list_capabilities", "{}", std::nullopt, "list_capabilities"},
    };
    for (const auto& c : cases) {
        const auto parsed = json(c.args);
        const auto& args = parsed.get_object();
        EXPECT_EQ(quarn_mcp::policy::approval_reason(c.tool, args), c.reason) << c.tool << c.args;
        EXPECT_EQ(quarn_mcp::policy::summary(c.tool, args), c.summary) << c.tool << c.args;
        EXPECT_EQ(quarn_mcp::policy::is_write_tool(c.tool), c.reason.has_value()) << c.tool;
    }
}

TEST(McpPolicy, RequestHashIgnoresTheApprovalIdAndMemberOrderOnly) {
    using quarn_mcp::approval::request_hash;
    const auto base =
        request_hash("generate_song", json(R"({"prompt":"p","seed":1})").get_object());
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base, request_hash("generate_song",
                                 json(R"({"seed":1,"approvalId":"x","prompt":"p"})").get_object()));
    EXPECT_NE(base, request_hash("generate_song", json(R"({"prompt":"p","seed":2})").get_object()));
    EXPECT_NE(base, request_hash("split_stems", json(R"({"prompt":"p","seed":1})").get_object()));
    EXPECT_EQ(quarn_json::to_string(quarn_json::Value(quarn_mcp::approval::strip_approval_id(
                  json(R"({"b":1,"approvalId":"x","a":2})").get_object()))),
              R"({"b":1,"a":2})");
}

TEST(McpPolicy, ApprovalIdFormAndDenials) {
    struct Id {
        std::string id;
        bool valid;
    };
    const Id ids[] = {{"0123456789abcdef0123456789abcdef", true},
                      {std::string(128, 'a'), true},
                      {std::string(129, 'a'), false},
                      {"", false},
                      {"a b", false},
                      {"a/b", false},
                      {"A-z_0.9", true},
                      {"\xC3\xA9", false}};
    for (const auto& c : ids)
        EXPECT_EQ(quarn_mcp::approval::valid_approval_id(c.id), c.valid) << c.id;
    struct Verdict {
        std::string text;
        bool denied;
    };
    const Verdict verdicts[] = {
        {R"({"approved":false,"reason":"approval_denied: the user denied this request in Quarn"})",
         true},
        {R"({"approved":false,"reason":"approval_denied"})", true},
        {R"({"approved":false,"reason":"already_used: an approval is single use"})", false},
        {R"({"approved":false,"reason":"approval_denied_x: no"})", false},
        {R"({"approved":false})", false},
        {R"("approval_denied")", false},
    };
    for (const auto& v : verdicts)
        EXPECT_EQ(quarn_mcp::approval::denied(json(v.text)), v.denied) << v.text;
}

TEST(McpPolicy, RequestAnswersWithoutAUsableIdStayPending) {
    struct Case {
        std::string ticket; // "" for a failed call
        std::string message;
    };
    const Case cases[] = {
        {R"({"status":"pending"})", "Quarn Core did not open an approval for this request."},
        {R"({"approvalId":"has space"})", "Quarn Core did not open an approval for this request."},
        {"", "An approval could not be requested from Quarn Core: too_many_approvals: wait"},
    };
    for (const auto& c : cases) {
        mcp_test::ScriptedCore core;
        if (c.ticket.empty())
            core.fail("approvals:request",
                      quarn_mcp::core_client::CoreCallError::channel("too_many_approvals: wait"));
        else
            core.reply("approvals:request", c.ticket);
        auto r = quarn_mcp::approval::check(core, "split_stems",
                                            json(R"({"trackId":"t"})").get_object());
        const auto* pending = std::get_if<quarn_mcp::approval::Pending>(&r);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->message, c.message);
        EXPECT_FALSE(pending->approval_id);
    }
}

} // namespace
} // namespace policy_test
