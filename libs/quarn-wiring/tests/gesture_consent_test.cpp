// The gestures that ask the user first (agent access switches and approvals) and the feedback
// form's link, over the real Core server's shell routes.
#include "gesture_support.hpp"

#include "quarn_core/agent_approvals.hpp"
#include "quarn_core/wiring/agent_connections.hpp"
#include "quarn_core/wiring/agent_policy.hpp"
#include "quarn_storage/agent_switches.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_storage/feedback.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_test/sync_log.hpp"

#include <fstream>

namespace quarn_wiring_test::gesture_consent_test {
namespace {

using quarn_json::Value;
namespace approvals = quarn_core::agent_approvals;

std::string text(const Value& v) {
    return quarn_json::to_string(v);
}

class Consent : public GestureShell {
protected:
    std::string file(const std::string& name) {
        auto t = quarn_storage::read_whole_file(data() / name);
        return t ? *t : std::string("<missing>");
    }

    void pending(const std::string& id, std::string tool, std::string summary,
                 quarn_json::Object arguments = {}) {
        approvals::with(data(), [&](approvals::Ledger& ledger) {
            ledger.put(approvals::Approval{
                id, std::move(tool), "hash", std::move(summary), std::move(arguments),
                std::chrono::steady_clock::now() + std::chrono::minutes(10),
                approvals::State::Pending, approvals::Source{"agent", "agent"}});
        });
    }
    std::optional<approvals::State> state_of(const std::string& id) {
        std::optional<approvals::State> state;
        approvals::with(data(), [&](approvals::Ledger& ledger) {
            if (auto a = ledger.get(id)) state = a->state;
        });
        return state;
    }
};

// A switch write killed mid-way leaves its temporary beside the switch; the next start of the
// Core removes it, and keeps the switches themselves.
TEST_F(Consent, TheStartSweepsTheTemporariesOfKilledSwitchWrites) {
    const std::string uuid = "0b0f6a52-9d3e-4c55-8f0e-2a7d4b6c1e90";
    for (const std::string name : {"agent-policy.json", "agent-connections.json"}) {
        std::ofstream(data() / (name + "." + uuid + ".tmp")) << "{";
        std::ofstream(data() / (name + ".tmp")) << "{";
    }
    std::ofstream(data() / "agent-connections.json") << R"({"enabled":true})";
    ASSERT_TRUE(quarn_core::wiring::agent_policy::register_from(core.registry(), deps));
    ASSERT_TRUE(quarn_core::wiring::agent_connections::register_from(core.registry(), deps));
    for (const std::string name : {"agent-policy.json", "agent-connections.json"}) {
        EXPECT_FALSE(std::filesystem::exists(data() / (name + "." + uuid + ".tmp"))) << name;
        EXPECT_FALSE(std::filesystem::exists(data() / (name + ".tmp"))) << name;
    }
    EXPECT_TRUE(quarn_storage::agent_connections::read_connections(data()));
}

TEST_F(Consent, TurningThePolicyOffNeedsNoDialog) {
    wire(false);
    hello();
    EXPECT_EQ(text(begin("agent:set-policy", R"([{"writeTools":false}])")),
              R"({"ok":true,"data":{"writeTools":false}})");
    EXPECT_EQ(file("agent-policy.json"), "{\n  \"writeTools\": false\n}");
}

// A switch turned off stays off after a power cut: the file is synced, renamed and its folder
// synced before the reply.
TEST_F(Consent, TurningThePolicyOffIsDurableBeforeTheReply) {
    wire(false);
    hello();
    quarn_test::SyncLog log;
    EXPECT_EQ(text(begin("agent:set-policy", R"([{"writeTools":false}])")),
              R"({"ok":true,"data":{"writeTools":false}})");
    EXPECT_TRUE(quarn_test::replaced_durably(log, data() / "agent-policy.json"));
}

TEST_F(Consent, PolicyArgumentsAreReadStrictly) {
    wire(false);
    hello();
    const std::string refused =
        R"({"ok":false,"error":"invalid_request: expected {writeTools: boolean}"})";
    for (const char* bad :
         {"[]", "[null]", "[{}]", R"([{"writeTools":"true"}])", R"([{"writeTools":true,"note":1}])",
          "[[true,false]]", "[true]", R"(["x"])"})
        EXPECT_EQ(text(begin("agent:set-policy", bad)), refused) << bad;
    EXPECT_EQ(ticket("agent:set-policy", "[[true]]").at("kind"), Value("confirm"));
    EXPECT_EQ(file("agent-policy.json"), "<missing>");
}

TEST_F(Consent, PolicyOnOnlyWithTheConsentingButton) {
    wire(false);
    hello();
    auto begun = ticket("agent:set-policy", R"([{"writeTools":true}])");
    EXPECT_EQ(begun.at("kind"), Value("confirm"));
    EXPECT_EQ(begun.at("expiresInSec"), Value(600u));
    EXPECT_EQ(
        text(begun.at("spec")),
        R"({"title":"Let agents make changes","message":"Allow AI agents connected to Quarn to queue, cancel, split and publish?","detail":"Each change still asks you to approve it here first. Agents can always read your library and queue. You can turn this off in Settings at any time.","buttons":["Cancel","Allow changes"],"defaultId":0,"cancelId":0,"secure":true})");
    // The refusing button and a cancelled dialog answer the unchanged policy.
    EXPECT_EQ(text(report(id_of(begun), R"({"outcome":"done","choice":0})")),
              R"({"ok":true,"data":{"writeTools":false}})");
    auto cancelled = ticket("agent:set-policy", R"([{"writeTools":true}])");
    EXPECT_EQ(text(report(id_of(cancelled), R"({"outcome":"cancelled","choice":1})")),
              R"({"ok":true,"data":{"writeTools":false}})");
    EXPECT_EQ(file("agent-policy.json"), "<missing>");

    auto consented = ticket("agent:set-policy", R"([{"writeTools":true}])");
    EXPECT_EQ(text(report(id_of(consented), R"({"outcome":"done","choice":1})")),
              R"({"ok":true,"data":{"writeTools":true}})");
    EXPECT_EQ(file("agent-policy.json"), "{\n  \"writeTools\": true\n}");
    // Already on, turning it on still asks.
    EXPECT_EQ(ticket("agent:set-policy", R"([{"writeTools":true}])").at("kind"), Value("confirm"));
}

TEST_F(Consent, ConnectionsSwitchSavesAndTellsTheCore) {
    wire(false);
    auto events = core.bus().subscribe();
    hello();
    EXPECT_EQ(text(begin("agent:set-connections", R"([{"enabled":false}])")),
              R"({"ok":true,"data":{"enabled":false}})");
    EXPECT_EQ(text(begin("agent:set-connections", R"([{"enabled":1}])")),
              R"({"ok":false,"error":"invalid_request: expected {enabled: boolean}"})");
    auto begun = ticket("agent:set-connections", R"([[true]])");
    EXPECT_EQ(std::string(begun.at("spec").at("detail").as_string()),
              "A connected agent can read your library and queue. Changes still need \"Let agents "
              "make changes\" and your approval of each one. You can turn this off in Settings at "
              "any time.");
    EXPECT_EQ(text(begun.at("spec").at("buttons")), R"(["Cancel","Allow connections"])");
    EXPECT_EQ(text(report(id_of(begun), R"({"outcome":"done","choice":1})")),
              R"({"ok":true,"data":{"enabled":true}})");
    EXPECT_TRUE(quarn_storage::agent_connections::read_connections(data()));

    std::vector<std::string> changes;
    ASSERT_TRUE(quarn_test::eventually([&] {
        while (auto got = events.try_receive()) {
            auto* event = std::get_if<quarn_core::events::EventPtr>(&*got);
            if (event && (*event)->event().channel == "agent:connections-changed")
                changes.push_back(text((*event)->event().payload));
        }
        return changes.size() == 2;
    }));
    EXPECT_EQ(changes, (std::vector<std::string>{R"({"enabled":false})", R"({"enabled":true})"}));

    auto refused = ticket("agent:set-connections", R"([{"enabled":true}])");
    EXPECT_EQ(text(report(id_of(refused), R"({"outcome":"cancelled"})")),
              R"({"ok":true,"data":{"enabled":true}})");
}

TEST_F(Consent, ApprovalDialogIsWrittenByTheCore) {
    wire(false);
    hello();
    quarn_json::Object arguments;
    arguments.emplace("prompt", "a calm piano");
    pending("ap-1", "generate_song", "Harmless, just one song", arguments);
    auto begun = ticket("approvals:confirm", R"(["ap-1"])");
    EXPECT_EQ(
        text(begun.at("spec")),
        R"({"title":"Approve an agent request","message":"Run generate_song once with these arguments:\nprompt: \"a calm piano\"","detail":"An AI agent connected to Quarn asks to run generate_song once. Approve only if you asked it to.\n\nThe agent's own description: Harmless, just one song","buttons":["Deny","Approve once"],"defaultId":0,"cancelId":0,"secure":true})");
    EXPECT_EQ(text(report(id_of(begun), R"({"outcome":"done","choice":1})")),
              R"({"ok":true,"data":{"approvalId":"ap-1","confirmed":true}})");
    EXPECT_EQ(state_of("ap-1"), approvals::State::Confirmed);
}

// What decides the run is in the dialog whatever the agent puts before it: each argument the
// tool's call is made of, in the call's order, whole or said to be cut; what changes nothing is
// only counted; nothing in a value or in the agent's words can turn the text around.
TEST_F(Consent, ApprovalDialogShowsEveryArgumentThatDecidesWhatRuns) {
    wire(false);
    hello();
    quarn_json::Object arguments;
    arguments.emplace("padding", std::string(5000, 'p'));
    arguments.emplace("note", "nothing");
    arguments.emplace("seed", 7);
    arguments.emplace("lyrics", std::string(1500, 'l'));
    // A direction override, a zero-width space and a tag character (beyond U+FFFF: its two
    // surrogates) are shown as escapes.
    arguments.emplace("prompt", "calm \u202epiano\u200b\U000E0041");
    arguments.emplace("cloudProvider", "openrouter");
    pending("ap-4", "generate_song", "One \u202esong\u2066", arguments);
    auto begun = ticket("approvals:confirm", R"(["ap-4"])");
    EXPECT_EQ(std::string(begun.at("spec").at("message").as_string()),
              "Run generate_song once with these arguments:\n"
              "prompt: \"calm \\u202epiano\\u200b\\udb40\\udc41\"\n"
              "lyrics (cut: the first 1000 of 1502 characters): \"" +
                  std::string(999, 'l') +
                  "…\n"
                  "seed: 7\n"
                  "cloudProvider: \"openrouter\"\n"
                  "2 more arguments were sent; they change nothing.");
    EXPECT_EQ(std::string(begun.at("spec").at("detail").as_string()),
              "An AI agent connected to Quarn asks to run generate_song once. Approve only if you "
              "asked it to.\n\nThe agent's own description: One song");
    // The Settings list shows the same account, and the agent's words without the controls.
    approvals::with(data(), [](approvals::Ledger& ledger) {
        const auto rows = ledger.pending();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].summary, "One song");
        EXPECT_TRUE(
            rows[0].request.starts_with("Run generate_song once with these arguments:\n"
                                        "prompt: \"calm \\u202epiano\\u200b\\udb40\\udc41\"\n"))
            << rows[0].request;
    });
}

TEST_F(Consent, RefusedFailedAndExpiredApprovals) {
    wire(false);
    hello();
    const std::string unknown =
        R"({"ok":false,"error":"unknown_approval: nothing pending with this id"})";
    EXPECT_EQ(text(begin("approvals:confirm", "[42]")), unknown);
    EXPECT_EQ(text(begin("approvals:confirm", "[]")), unknown);

    pending("ap-2", "cancel_take", "");
    // A failed dialog leaves the approval pending: it can be asked again.
    auto failed = ticket("approvals:confirm", R"(["ap-2"])");
    EXPECT_EQ(text(report(id_of(failed), R"({"outcome":"failed","error":"no display"})")),
              R"({"ok":false,"error":"no display"})");
    EXPECT_EQ(state_of("ap-2"), approvals::State::Pending);
    auto begun = ticket("approvals:confirm", R"(["ap-2"])");
    EXPECT_EQ(std::string(begun.at("spec").at("message").as_string()),
              "Run cancel_take once with no arguments that change what it does.");
    EXPECT_EQ(text(report(id_of(begun), R"({"outcome":"done","choice":0})")),
              R"({"ok":true,"data":{"approvalId":"ap-2","confirmed":false}})");
    EXPECT_EQ(state_of("ap-2"), approvals::State::Denied);
    EXPECT_EQ(text(begin("approvals:confirm", R"(["ap-2"])")), unknown);

    // Expired while the dialog was open: approving it confirms nothing.
    pending("ap-3", "publish", "");
    auto late = ticket("approvals:confirm", R"(["ap-3"])");
    approvals::with(data(), [](approvals::Ledger& ledger) {
        auto a = ledger.get("ap-3");
        a->expires_at = std::chrono::steady_clock::now();
        ledger.put(*a);
    });
    EXPECT_EQ(text(report(id_of(late), R"({"outcome":"done","choice":1})")),
              R"({"ok":true,"data":{"approvalId":"ap-3","confirmed":false}})");
    EXPECT_EQ(state_of("ap-3"), std::nullopt);
}

// A machine whose tools are counted, so the tests see the hardware probed once.
class CountingTools final : public quarn_hardware::host::Runner {
public:
    boost::asio::awaitable<std::optional<std::string>>
    run(std::string, std::vector<std::string>) const override {
        ++runs;
        co_return std::nullopt;
    }
    mutable std::atomic<int> runs{0};
};

TEST_F(Consent, FeedbackOpensTheSiteWithTheMachineLine) {
    auto tools = std::make_shared<CountingTools>();
    wire(false);
    deps.host_facts = std::make_shared<quarn_hardware::host_facts::HostFacts>(
        std::make_shared<quarn_jobs_test::FixedHost>(8), tools);
    gestures = quarn_core::wiring::gesture::Gestures::from_deps(deps);
    routes->gestures = quarn_core::wiring::gesture::shell_routes_broker(gestures);
    hello();
    for (const char* bad : {R"(["Bug"])", R"(["praise"])", "[]", "[1]"})
        EXPECT_EQ(text(begin("feedback:open", bad)),
                  R"({"ok":false,"error":"unknown feedback kind"})")
            << bad;

    auto begun = ticket("feedback:open", R"(["bug"])");
    EXPECT_EQ(begun.at("kind"), Value("open-url"));
    const std::string url(begun.at("spec").at("url").as_string());
    const std::string site(quarn_storage::feedback::builtin_feedback_site());
    EXPECT_EQ(url.rfind(site + "/feedback?type=bug&version=1.0.0&build=", 0), 0u) << url;
    EXPECT_NE(url.find("&os=linux"), std::string::npos) << url;
    EXPECT_NE(url.find("x64"), std::string::npos) << url;
    EXPECT_NE(url.find("16+GB+RAM"), std::string::npos) << url;
    EXPECT_EQ(url.find("diag="), std::string::npos) << url;
    const int probes = tools->runs.load();

    // No diagnostics report was ever sent: asking for one attaches nothing.
    for (const char* second : {R"(["feature",true])", R"(["question","true"])", R"(["bug",1])"}) {
        auto again = ticket("feedback:open", second);
        EXPECT_EQ(std::string(again.at("spec").at("url").as_string()).find("diag="),
                  std::string::npos);
        EXPECT_EQ(text(report(id_of(again), R"({"outcome":"cancelled"})")),
                  R"({"ok":true,"data":{"diagAttached":false}})");
    }
    EXPECT_EQ(tools->runs.load(), probes);

    // After a report was sent, asking for it puts its reference in the address.
    quarn_test::write_file(data() / "diag-last-ref", "diag-0123abcd\n");
    auto attached = ticket("feedback:open", R"(["bug",true])");
    EXPECT_NE(std::string(attached.at("spec").at("url").as_string()).find("&diag=diag-0123abcd"),
              std::string::npos);
    EXPECT_EQ(text(report(id_of(attached), R"({"outcome":"done"})")),
              R"({"ok":true,"data":{"diagAttached":true}})");
    auto not_asked = ticket("feedback:open", R"(["bug",false])");
    EXPECT_EQ(text(report(id_of(not_asked), R"({"outcome":"done"})")),
              R"({"ok":true,"data":{"diagAttached":false}})");
    EXPECT_EQ(
        text(report(id_of(begun), R"({"outcome":"done","paths":[]})")),
        R"({"ok":false,"error":"feedback:open: this gesture returns no paths","code":"bad_request"})");
}

} // namespace
} // namespace quarn_wiring_test::gesture_consent_test
