// Agent access enforced in the Core, over the real Core server with every step registered: the
// fake first-generation engine runs the queue's takes as a child process, the shell confirms
// approvals through its gesture routes, and the agent calls with a minted agent token over HTTP.
#include "agent_approval_support.hpp"
#include "gesture_support.hpp"

#include "quarn_core/host/ace.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/queue_host.hpp"
#include "quarn_core/host/stems.hpp"
#include "quarn_core/wiring/agent_policy.hpp"
#include "quarn_core/wiring/queue.hpp"
#include "quarn_core/wiring/register.hpp"

#include "quarn_core/agent_approvals.hpp"

#include "quarn_contract/agent.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_test/wait.hpp"

#include <atomic>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <thread>

namespace quarn_wiring_test::agent_writes_test {
namespace {

using quarn_json::Value;
namespace approvals = quarn_core::agent_approvals;

constexpr std::string_view kAce = "vx.quarn.engine.acestep";
const std::string kRequired = "approval_required: an agent write needs a consumed approval";
const std::string kUsed = "already_used: an approval is single use";
const std::string kMismatch = "hash_mismatch: the approval is for a different request";
const std::string kUnknown = "unknown_approval: no such approval, or it expired";
const std::string kCloud = "cloud_unavailable: paid cloud generation is not available in this "
                           "Quarn Core; nothing was charged";

std::string text(const Value& v) {
    return quarn_json::to_string(v);
}

// A generation request the fake engine accepts, as a JSON object text.
std::string song(std::string_view prompt) {
    return R"({"prompt":")" + std::string(prompt) +
           R"(","durationSec":20,"preset":"turbo-validated"})";
}

// The object text with one more member.
std::string with(const std::string& object, std::string_view key, const std::string& value) {
    return object.substr(0, object.size() - 1) + R"(,")" + std::string(key) + R"(":)" + value + "}";
}

std::string json_text(std::string_view s) {
    return quarn_json::to_string(Value(quarn_json::String(s)));
}

std::string approval(const std::string& id) {
    return R"({"approvalId":)" + json_text(id) + "}";
}

class AgentWrites : public GestureShell {
protected:
    // The engine pack installed and booted over the real queue host, every registration step
    // run, the shell's session open, an agent token minted and the queue paused, so that takes
    // wait unless a test resumes it.
    void start() {
        install_pack(plugins(), quarn_core::host::testing::PackSpec(std::string(kAce))
                                    .kind_("engine")
                                    .args_({"--ace", "ok", "--ace-dir", ace_dir().string()}));
        fs::create_directories(ace_dir());
        auto o = options(false);
        o.services.queue = &quarn_core::host::queue_host::make_queue_host;
        o.services.media = quarn_core::host::media::services();
        o.services.ace_compat = quarn_core::host::ace::ace_compat_factory();
        o.services.ace_progress = std::make_shared<quarn_core::host::ace::AceProgress>();
        auto starter = std::make_shared<quarn_core::host::stems::Starter>(rt.executor());
        o.services.stems = starter;
        auto built = quarn_core::host::process::EngineRuntime::build(std::move(o), core.bus(),
                                                                     rt.executor());
        ASSERT_TRUE(built) << built.error().display();
        runtime = *built;
        runtimes.push_back(runtime);
        hosts.push_back(runtime->host());
        starter->bind(runtime->host(), runtime->queue());
        rt.sync([r = runtime] { return r->boot(); });
        ASSERT_TRUE(runtime->host()->stems->get());
        routes->live_shell = deps.identity.live;
        deps.host_facts =
            quarn_jobs_test::facts_over(std::make_shared<quarn_jobs_test::FixedHost>(8));
        deps = std::move(deps).with_engines(*runtime);
        ASSERT_TRUE(deps.queue_host);
        gestures = quarn_core::wiring::gesture::Gestures::from_deps(deps);
        routes->gestures = quarn_core::wiring::gesture::shell_routes_broker(gestures);
        auto registered = quarn_core::wiring::register_first_slice(core.registry(), deps);
        ASSERT_TRUE(registered) << registered.error().display();
        hello();
        token = core.server.agent.mint();
        data_of(core.call("queue:pause"));
    }

    // A held take would keep the engine from ever finishing it.
    ~AgentWrites() override { fs::remove(ace_dir() / "hold"); }

    fs::path ace_dir() const { return dir / "ace"; }

    quarn_core::test::HttpReply agent_reply(const std::string& channel, const std::string& args) {
        quarn_core::test::RawClient client(core.server.port());
        return client.roundtrip(
            quarn_core::test::request_text("POST", "/v1/ipc/" + channel,
                                           {{"host", core.server.host()},
                                            {"authorization", "Bearer " + token},
                                            {"content-type", "application/json"}},
                                           args));
    }
    Value agent(const std::string& channel, const std::string& args = "[]") {
        auto reply = agent_reply(channel, args);
        EXPECT_EQ(reply.status, 200u) << channel << " " << reply.body;
        return json(reply.body);
    }
    Value shell(const std::string& channel, const std::string& args = "[]") {
        return core.call(channel, args);
    }

    // "Let agents make changes" turned on through the shell's dialog.
    void allow_writes() {
        auto begun = ticket("agent:set-policy", R"([{"writeTools":true}])");
        ASSERT_EQ(text(report(id_of(begun), R"({"outcome":"done","choice":1})")),
                  R"({"ok":true,"data":{"writeTools":true}})");
    }

    // What the bridge sends to open an approval for this tool call.
    static std::string request_of(const std::string& tool, const std::string& arguments) {
        const auto args = json(arguments).as_object();
        return R"([{"tool":)" + json_text(tool) + R"(,"requestHash":")" +
               quarn_contract::agent::request_hash(tool, args) +
               R"(","summary":"the agent's words","arguments":)" + arguments + "}]";
    }
    std::string open(const std::string& tool, const std::string& arguments) {
        const auto ticket = data_of(agent("approvals:request", request_of(tool, arguments)));
        EXPECT_EQ(ticket.at("status"), Value("pending"));
        return std::string(ticket.at("approvalId").as_string());
    }
    // The user's answer in the native dialog.
    void answer(const std::string& id, bool approve) {
        auto begun = ticket("approvals:confirm", "[" + json_text(id) + "]");
        ASSERT_EQ(text(report(id_of(begun), approve ? R"({"outcome":"done","choice":1})"
                                                    : R"({"outcome":"done","choice":0})")),
                  R"({"ok":true,"data":{"approvalId":)" + json_text(id) + R"(,"confirmed":)" +
                      (approve ? "true" : "false") + "}}");
    }
    Value consume(const std::string& id, const std::string& tool, const std::string& arguments) {
        const auto hash = quarn_contract::agent::request_hash(tool, json(arguments).as_object());
        return data_of(agent("approvals:consume", R"([{"approvalId":)" + json_text(id) +
                                                      R"(,"tool":)" + json_text(tool) +
                                                      R"(,"requestHash":")" + hash + R"("}])"));
    }
    // Opened by the agent, confirmed by the user, consumed by the bridge: ready to be used once.
    std::string consumed(const std::string& tool, const std::string& arguments) {
        const auto id = open(tool, arguments);
        answer(id, true);
        EXPECT_EQ(text(consume(id, tool, arguments)), R"({"approved":true})");
        return id;
    }

    std::vector<std::string> entry_ids() {
        std::vector<std::string> out;
        const auto snapshot = data_of(shell("queue:snapshot"));
        for (const auto& e : snapshot.at("entries").as_array())
            out.emplace_back(e.at("id").as_string());
        return out;
    }
    std::optional<std::string> active_id() {
        const auto snapshot = data_of(shell("queue:snapshot"));
        const auto* active = snapshot.as_object().if_contains("activeId");
        if (!active || !active->is_string()) return std::nullopt;
        return std::string(active->as_string());
    }
    // The ledger's clock moved by the given seconds from now on.
    void shift_clock(std::int64_t seconds) { offset->store(seconds); }
    void own_clock() {
        approvals::with(data(), [o = offset](approvals::Ledger& ledger) {
            ledger.set_clock(
                [o] { return std::chrono::steady_clock::now() + std::chrono::seconds(o->load()); });
        });
    }

    std::string token;
    std::shared_ptr<std::atomic<std::int64_t>> offset =
        std::make_shared<std::atomic<std::int64_t>>(0);
};

TEST_F(AgentWrites, TheAgentChannelsAnswerAndTurningAgentsOnNeedsTheShell) {
    start();
    EXPECT_EQ(text(data_of(agent("agent:policy", R"(["x",1])"))), R"({"writeTools":false})");
    EXPECT_EQ(text(data_of(shell("agent:connections"))), R"({"enabled":false})");
    EXPECT_EQ(text(data_of(shell("approvals:pending"))), "[]");
    EXPECT_EQ(error_of(shell("agent:set-connections", R"([{"enabled":true}])")),
              "native_required: this call needs the desktop shell");
    EXPECT_FALSE(fs::exists(data() / "agent-connections.json"));
    for (const char* bad : {"[]", R"(["yes"])", R"([{"enabled":"false"}])"})
        EXPECT_EQ(error_of(shell("agent:set-connections", bad)),
                  "invalid_request: expected {enabled: boolean}")
            << bad;
    auto events = core.bus().subscribe();
    EXPECT_EQ(text(data_of(shell("agent:set-connections", "[[false]]"))), R"({"enabled":false})");
    EXPECT_EQ(quarn_storage::read_whole_file(data() / "agent-connections.json").value_or(""),
              "{\n  \"enabled\": false\n}");
    ASSERT_TRUE(quarn_test::eventually([&] {
        while (auto got = events.try_receive())
            if (auto* e = std::get_if<quarn_core::events::EventPtr>(&*got))
                if ((*e)->event().channel == "agent:connections-changed")
                    return text((*e)->event().payload) == R"({"enabled":false})";
        return false;
    }));
    allow_writes();
    EXPECT_EQ(text(data_of(agent("agent:policy"))), R"({"writeTools":true})");

    // Channels kept from agents are refused before any handler runs.
    for (const char* channel : {"approvals:deny", "approvals:pending", "agent:set-connections"})
        EXPECT_EQ(agent_reply(channel, R"(["x"])").status, 403u) << channel;
    // One handler answers "queue:enqueue": a second registration fails.
    auto again = quarn_core::wiring::queue::register_channel(core.registry(), deps.queue_host,
                                                             data(), "queue:enqueue", true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, quarn_core::registry::RegistryErrorKind::Duplicate);
    EXPECT_EQ(again.error().name, "queue:enqueue");
}

// The server's agent guard and the write guard both read the one table of who may write what:
// of the channels the Core knows (and "zd:publish", which it has no handler for), an agent
// token reaches exactly the table's, and only the table's write channels ask for an approval.
TEST_F(AgentWrites, TheAgentGuardsLetThroughExactlyTheTablesChannels) {
    start();
    allow_writes();
    // The library step registers its channels by their prefix: some of them, named.
    std::vector<std::string_view> known{"zd:publish",     "library:list",   "library:detail",
                                        "library:rename", "library:remove", "library:reveal",
                                        "library:prompts"};
    for (const auto& step : quarn_core::wiring::steps::all())
        known.insert(known.end(), step.channels.begin(), step.channels.end());
    for (auto channel : quarn_core::wiring::steps::lan_pairing_channels())
        known.push_back(channel);
    std::set<std::string_view> reached;
    for (auto channel : known) {
        // An argument a track id's check lets through, so that a write's refusal is its guard's.
        const auto reply = agent_reply(std::string(channel), R"(["t1"])");
        const auto body = json(reply.body);
        const std::string error = body.as_object().at("ok").as_bool()
                                      ? std::string()
                                      : std::string(body.at("error").as_string());
        if (error == "an agent token cannot call " + std::string(channel)) {
            EXPECT_EQ(reply.status, 403u) << channel;
            continue;
        }
        reached.insert(channel);
        const bool writes = quarn_contract::agent::write_channel(channel);
        if (channel == "zd:publish")
            EXPECT_EQ(error, "No handler registered for 'zd:publish'");
        else
            EXPECT_EQ(error == kRequired, writes) << channel << ": " << reply.body;
    }
    const auto table = quarn_contract::agent::agent_channels();
    EXPECT_EQ(reached, std::set<std::string_view>(table.begin(), table.end()));
}

TEST_F(AgentWrites, WritesAreRefusedUntilTheSwitchIsOnAndAnApprovalIsConsumed) {
    start();
    const std::string writes_off(quarn_core::wiring::queue::kAgentWritesOff);
    // Off: even a consumed approval does not help, and nothing is looked at.
    const auto early = consumed("cancel_job", "{}");
    const std::vector<std::pair<std::string, std::string>> writes{
        {"queue:enqueue", "[" + song("a") + "]"},
        {"queue:cancel", "[" + approval(early) + "]"},
        {"queue:remove", R"(["q1"])"},
        {"stems:split", R"(["t1"])"},
    };
    for (const auto& [channel, args] : writes)
        EXPECT_EQ(error_of(agent(channel, args)), writes_off) << channel;

    allow_writes();
    for (const auto& [channel, args] : writes) {
        if (channel == "queue:cancel") continue;
        EXPECT_EQ(error_of(agent(channel, args)), kRequired) << channel;
    }
    // An approval id that is no text is no approval.
    EXPECT_EQ(error_of(agent("queue:enqueue", "[" + song("a") + R"(,{"approvalId":7}])")),
              kRequired);
    EXPECT_TRUE(entry_ids().empty());
    EXPECT_FALSE(fs::exists(data() / "stem-jobs.json"));

    // A pending, a denied and a confirmed approval are each refused in their own words.
    const auto pending = open("generate_song", song("a"));
    EXPECT_EQ(error_of(agent("queue:enqueue", "[" + song("a") + "," + approval(pending) + "]")),
              "not_confirmed: the user has not approved this request");
    const auto denied = open("generate_song", song("a"));
    answer(denied, false);
    EXPECT_EQ(error_of(agent("queue:enqueue", "[" + song("a") + "," + approval(denied) + "]")),
              "approval_denied: the user denied this request in Quarn");
    const auto confirmed = open("generate_song", song("a"));
    answer(confirmed, true);
    EXPECT_EQ(error_of(agent("queue:enqueue", "[" + song("a") + "," + approval(confirmed) + "]")),
              "not_consumed: the approval was not consumed");
    EXPECT_TRUE(entry_ids().empty());
}

TEST_F(AgentWrites, AConsumedApprovalRunsExactlyItsCallOnce) {
    start();
    allow_writes();
    const auto id = consumed("generate_song", song("calm piano"));
    // Other arguments, another channel or another request are not what the user approved.
    EXPECT_EQ(error_of(agent("queue:enqueue", "[" + song("loud drums") + "," + approval(id) + "]")),
              kMismatch);
    EXPECT_EQ(error_of(agent("queue:enqueue", "[" + with(song("calm piano"), "seed", "7") + "," +
                                                  approval(id) + "]")),
              kMismatch);
    EXPECT_EQ(error_of(agent("queue:cancel", "[" + approval(id) + "]")), kMismatch);
    EXPECT_TRUE(entry_ids().empty());

    // The approval id goes before the queue reads the call: one take, the approved one.
    const auto queued =
        data_of(agent("queue:enqueue", "[" + song("calm piano") + "," + approval(id) + "]"));
    ASSERT_EQ(queued.at("entries").as_array().size(), 1u);
    EXPECT_EQ(entry_ids().size(), 1u);
    EXPECT_EQ(error_of(agent("queue:enqueue", "[" + song("calm piano") + "," + approval(id) + "]")),
              kUsed);
    EXPECT_EQ(text(consume(id, "generate_song", song("calm piano"))),
              R"({"approved":false,"reason":")" + kUsed + R"("})");
    EXPECT_EQ(error_of(shell("approvals:deny", "[" + json_text(id) + "]")), kUsed);
    EXPECT_EQ(entry_ids().size(), 1u);

    // A split approved for one track reaches the stems service (which has no separator here)
    // with the track alone.
    const auto split = consumed("split_stems", R"({"trackId":"no-such-track"})");
    EXPECT_EQ(error_of(agent("stems:split", R"(["other",)" + approval(split) + "]")), kMismatch);
    EXPECT_EQ(error_of(agent("stems:split", R"(["no-such-track",)" + approval(split) + "]")),
              "No stem separator is installed. Install one from Plugins.");
    EXPECT_EQ(error_of(agent("stems:split", R"(["no-such-track",)" + approval(split) + "]")),
              kUsed);
}

TEST_F(AgentWrites, OfTwoClientsRacingOneApprovalExactlyOneRuns) {
    start();
    allow_writes();
    for (int round = 0; round < 5; ++round) {
        const auto prompt = "race " + std::to_string(round);
        const auto id = consumed("generate_song", song(prompt));
        const std::string args = "[" + song(prompt) + "," + approval(id) + "]";
        std::latch go(2);
        std::array<Value, 2> replies;
        std::array<std::thread, 2> clients;
        for (std::size_t k = 0; k < 2; ++k)
            clients[k] = std::thread([&, k] {
                quarn_core::test::RawClient client(core.server.port());
                const auto request =
                    quarn_core::test::request_text("POST", "/v1/ipc/queue:enqueue",
                                                   {{"host", core.server.host()},
                                                    {"authorization", "Bearer " + token},
                                                    {"content-type", "application/json"}},
                                                   args);
                go.arrive_and_wait();
                replies[k] = json(client.roundtrip(request).body);
            });
        for (auto& c : clients)
            c.join();
        const int ran = replies[0].at("ok").as_bool() + replies[1].at("ok").as_bool();
        EXPECT_EQ(ran, 1) << text(replies[0]) << " " << text(replies[1]);
        const auto& loser = replies[0].at("ok").as_bool() ? replies[1] : replies[0];
        EXPECT_EQ(loser.at("error"), Value(kUsed));
        EXPECT_EQ(entry_ids().size(), static_cast<std::size_t>(round + 1));
    }
}

TEST_F(AgentWrites, ACancelApprovedForAnEntryRemovesItOrStopsItOnlyWhileItRuns) {
    start();
    allow_writes();
    std::ofstream(ace_dir() / "hold") << "hold";
    data_of(shell("queue:enqueue", "[" + song("first") + "]"));
    data_of(shell("queue:enqueue", "[" + song("second") + "]"));
    data_of(shell("queue:enqueue", "[" + song("third") + "]"));
    const auto ids = entry_ids();
    ASSERT_EQ(ids.size(), 3u);
    data_of(shell("queue:resume"));
    ASSERT_TRUE(
        quarn_test::eventually([&] { return active_id() == ids[0]; }, std::chrono::seconds(30)));

    // Bound to a waiting entry: the cancel is refused and nothing is paused or stopped.
    const auto waiting = R"({"entryId":)" + json_text(ids[1]) + "}";
    const auto stop_waiting = consumed("cancel_job", waiting);
    EXPECT_EQ(error_of(agent("queue:cancel", "[" + approval(stop_waiting) + "]")),
              "not_active: queue entry " + ids[1] + " is not the one running");
    EXPECT_EQ(active_id(), ids[0]);
    EXPECT_EQ(data_of(shell("queue:snapshot")).at("paused"), Value(false));
    // The same approval names the removal too, but it was spent.
    EXPECT_EQ(error_of(agent("queue:remove",
                             "[" + json_text(ids[1]) + "," + approval(stop_waiting) + "]")),
              kUsed);

    const auto remove_waiting = consumed("cancel_job", waiting);
    EXPECT_EQ(error_of(agent("queue:remove",
                             "[" + json_text(ids[2]) + "," + approval(remove_waiting) + "]")),
              kMismatch);
    const auto removed = data_of(
        agent("queue:remove", "[" + json_text(ids[1]) + "," + approval(remove_waiting) + "]"));
    EXPECT_EQ(removed.at("entries").as_array().size(), 2u);

    // Bound to the running entry: it is stopped.
    const auto stop_running = consumed("cancel_job", R"({"entryId":)" + json_text(ids[0]) + "}");
    const auto cancelled = data_of(agent("queue:cancel", "[" + approval(stop_running) + "]"));
    EXPECT_EQ(cancelled.at("paused"), Value(true));
    EXPECT_FALSE(active_id());
    EXPECT_EQ(entry_ids(), (std::vector<std::string>{ids[0], ids[2]}));
}

TEST_F(AgentWrites, ThePaidRouteSpendsItsApprovalThenRefusesPaidGeneration) {
    start();
    allow_writes();
    const auto paid = with(song("paid"), "cloudProvider", R"("c")");
    const auto route = [](const std::string& id) {
        return R"({"cloudProvider":"c","approvalId":)" + json_text(id) + "}";
    };
    // From the shell.
    const auto id = consumed("generate_song", paid);
    EXPECT_EQ(error_of(shell("queue:enqueue", "[" + song("other") + "," + route(id) + "]")),
              "paid_route_refused: " + kMismatch);
    EXPECT_EQ(error_of(shell("queue:enqueue",
                             "[" + with(song("paid"), "lyrics", R"("")") + "," + route(id) + "]")),
              "paid_route_refused: " + kMismatch);
    EXPECT_EQ(error_of(shell("queue:enqueue", "[" + song("paid") + "," + route(id) + "]")), kCloud);
    EXPECT_EQ(error_of(shell("queue:enqueue", "[" + song("paid") + "," + route(id) + "]")),
              "paid_route_refused: " + kUsed);
    EXPECT_EQ(error_of(shell("queue:enqueue", "[" + song("paid") + R"(,{"cloudProvider":"c"}])")),
              "paid_route_refused: a paid cloud route needs a consumed approval");
    // A route without a provider is no paid route; the approval id is left alone.
    EXPECT_EQ(data_of(shell("queue:enqueue", "[" + song("free") + R"(,{"approvalId":"x"}])"))
                  .at("entries")
                  .as_array()
                  .size(),
              1u);

    // From the agent, whose write check is the same spend.
    const auto agents = consumed("generate_song", paid);
    EXPECT_EQ(error_of(agent("queue:enqueue", "[" + song("paid") + "," + route(agents) + "]")),
              kCloud);
    EXPECT_EQ(error_of(agent("queue:enqueue", "[" + song("paid") + "," + route(agents) + "]")),
              kUsed);
    EXPECT_EQ(entry_ids().size(), 1u);
}

TEST_F(AgentWrites, ApprovalsExpireOnTheLedgerClockAndAreCapped) {
    start();
    allow_writes();
    own_clock();
    const auto used_later = consumed("generate_song", song("later"));
    const auto waiting = open("cancel_job", "{}");
    const auto confirmed = open("split_stems", R"({"trackId":"t"})");
    answer(confirmed, true);
    shift_clock(300);
    const auto listed = data_of(shell("approvals:pending"));
    ASSERT_EQ(listed.as_array().size(), 2u);
    for (const auto& row : listed.as_array()) {
        const auto left = row.at("expiresInSec").to_number<double>();
        // Counted down by the 300 s the clock moved (and whatever time this test took).
        EXPECT_TRUE(left >= 270 && left <= 300) << text(row);
        EXPECT_EQ(row.at("confirmed"), Value(row.at("approvalId") == Value(confirmed)));
    }

    // This agent may keep 8 waiting: the denied one no longer counts, the confirmed one does
    // until the bridge consumes it, so 7 more fill its share.
    EXPECT_EQ(text(data_of(shell("approvals:deny", "[" + json_text(waiting) + "]"))),
              R"({"approvalId":)" + json_text(waiting) + R"(,"denied":true})");
    for (int k = 0; k < 7; ++k)
        open("cancel_job", R"({"entryId":"q)" + std::to_string(k) + R"("})");
    EXPECT_EQ(error_of(agent("approvals:request", request_of("cancel_job", "{}"))),
              "too_many_approvals: answer or let earlier requests expire");

    // Every agent together: 64 waiting at most, whoever they are from, and a denial frees one
    // (a ledger of its own, of another data folder): 64 sources holding one each fill the
    // ledger; one of them finds no second place until a denial frees one.
    approvals::with(data() / "another", [&](approvals::Ledger& ledger) {
        std::vector<std::string> ids;
        for (int k = 0; k < 64; ++k) {
            auto id = ledger.open(any_request(), source(k, k));
            ASSERT_TRUE(id) << k << ": " << id.error();
            ids.push_back(*id);
        }
        EXPECT_EQ(ledger.open(any_request(), source(1, 100)).error(), kTooMany);
        ASSERT_TRUE(ledger.deny(ids.front()));
        EXPECT_TRUE(ledger.open(any_request(), source(1, 100)));
    });

    // 600 s after opening, the first three are gone as if they never were.
    shift_clock(600);
    EXPECT_EQ(data_of(shell("approvals:pending")).as_array().size(), 7u);
    EXPECT_EQ(
        error_of(agent("queue:enqueue", "[" + song("later") + "," + approval(used_later) + "]")),
        kUnknown);
    EXPECT_EQ(text(consume(confirmed, "split_stems", R"({"trackId":"t"})")),
              R"({"approved":false,"reason":")" + kUnknown + R"("})");
    EXPECT_EQ(error_of(shell("approvals:deny", "[" + json_text(waiting) + "]")), kUnknown);
    EXPECT_TRUE(entry_ids().empty());
    // Their room is free again.
    open("cancel_job", "{}");
    shift_clock(1200);
    EXPECT_EQ(text(data_of(shell("approvals:pending"))), "[]");
}

TEST_F(AgentWrites, ApprovalRequestsAndAnswersAreCheckedBeforeTheLedger) {
    start();
    const std::string expected_request =
        "invalid_request: expected {tool, requestHash, summary, arguments}";
    const std::string expected_consume =
        "invalid_request: expected {approvalId, tool, requestHash}";
    for (const char* bad : {"[]", "[1]", R"([{"tool":"t","summary":"s"}])",
                            R"([{"tool":"t","requestHash":"h","summary":"s","arguments":[]}])"})
        EXPECT_EQ(error_of(agent("approvals:request", bad)), expected_request) << bad;
    for (const char* bad : {"[]", R"([{"approvalId":"a","tool":"t"}])"})
        EXPECT_EQ(error_of(agent("approvals:consume", bad)), expected_consume) << bad;

    const auto hash = quarn_contract::agent::request_hash("cancel_job", {});
    auto upper = hash;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(error_of(agent("approvals:request", R"([{"tool":"cancel_job","requestHash":")" +
                                                      upper + R"(","summary":"s"}])")),
              "hash_mismatch: requestHash does not match tool and arguments");
    EXPECT_EQ(
        error_of(agent("approvals:request", R"([{"tool":"cancel_job","requestHash":")" + hash +
                                                R"(","summary":" \n ","arguments":{}}])")),
        "invalid_request: tool and summary are required");
    // Without arguments: the hash of the tool with no arguments.
    const auto ticket = data_of(
        agent("approvals:request", R"([{"tool":"cancel_job","requestHash":")" + hash +
                                       R"(","summary":")" + std::string(600, 's') + R"("}])"));
    EXPECT_EQ(ticket.at("expiresInSec"), Value(600));
    const std::string id(ticket.at("approvalId").as_string());
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto listed = data_of(shell("approvals:pending"));
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(listed.as_array().at(0).at("summary"), Value(std::string(500, 's')));
    EXPECT_EQ(
        text(consume(id, "cancel_job", "{}")),
        R"({"approved":false,"reason":"not_confirmed: the user has not approved this request"})");
    EXPECT_EQ(text(consume(id, "cancel_job", R"({"entryId":"q"})")),
              R"({"approved":false,"reason":")" + kMismatch + R"("})");
    for (const char* bad : {"[]", R"([""])", "[3]"})
        EXPECT_EQ(error_of(shell("approvals:deny", bad)), "invalid_request: expected [approvalId]")
            << bad;
    EXPECT_EQ(text(data_of(shell("approvals:deny", "[" + json_text(id) + "]"))),
              R"({"approvalId":)" + json_text(id) + R"(,"denied":true})");
    EXPECT_EQ(error_of(shell("approvals:deny", "[" + json_text(id) + "]")),
              "already_denied: this request was already denied");
    EXPECT_EQ(
        text(consume(id, "cancel_job", "{}")),
        R"({"approved":false,"reason":"approval_denied: the user denied this request in Quarn"})");
}

} // namespace
} // namespace quarn_wiring_test::agent_writes_test
