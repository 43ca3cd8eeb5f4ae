// The generation queue channels over a real Core server, with the Core host's engine runtime
// booted over a data folder in which the fake first-generation engine is installed as a pack:
// takes queued, run by the engine child process and watched as "queue:snapshot" events; pausing
// and resuming; editing the waiting takes; blind pairs revealed and abandoned; the coordinator's
// refusals and the exclusive hold of an engine change; agents refused.
#include "quarn_core/wiring/queue.hpp"
#include "quarn_core/wiring/resources.hpp"

#include "quarn_core/host/ace.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/queue_host.hpp"

#include "quarn_host_test/support.hpp"
#include "wiring_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace queue_test {

namespace {

using namespace quarn_core::host::testing;
using namespace quarn_wiring_test;
using quarn_json::Value;

constexpr std::string_view kAce = "vx.quarn.engine.acestep";
constexpr auto kLimit = std::chrono::seconds(30);

std::string status_of(const Value& entry) {
    return std::string(entry.as_object().at("status").as_string());
}
const quarn_json::Array& entries_of(const Value& snapshot) {
    return snapshot.as_object().at("entries").as_array();
}
std::vector<std::string> statuses(const Value& snapshot) {
    std::vector<std::string> out;
    for (const auto& e : entries_of(snapshot))
        out.push_back(status_of(e));
    return out;
}
std::vector<std::string> ids(const Value& snapshot) {
    std::vector<std::string> out;
    for (const auto& e : entries_of(snapshot))
        out.push_back(std::string(e.as_object().at("id").as_string()));
    return out;
}
std::string text_of(const Value& v) {
    return quarn_json::to_string(v);
}

class QueueChannels : public HostFixture {
protected:
    QueueChannels() : events_(core_.bus().subscribe()) {}

    // The engine pack installed, the runtime booted (which starts the engine child and makes
    // the queue ready) and the queue and resource channels registered.
    void start(std::string modes = "ok") {
        install_pack(plugins(), PackSpec(std::string(kAce))
                                    .kind_("engine")
                                    .args_({"--ace", modes, "--ace-dir", ace_dir().string()}));
        fs::create_directories(ace_dir());
        auto o = options(false);
        o.services.queue = &quarn_core::host::queue_host::make_queue_host;
        o.services.media = quarn_core::host::media::services();
        o.services.ace_compat = quarn_core::host::ace::ace_compat_factory();
        o.services.ace_progress = std::make_shared<quarn_core::host::ace::AceProgress>();
        auto built = quarn_core::host::process::EngineRuntime::build(std::move(o), core_.bus(),
                                                                     rt.executor());
        ASSERT_TRUE(built) << built.error().display();
        runtime_ = *built;
        runtimes.push_back(runtime_);
        hosts.push_back(runtime_->host());
        rt.sync([r = runtime_] { return r->boot(); });
        auto deps = quarn_core::wiring::deps::SliceDeps::create(
                        data(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", true),
                        core_.bus(), rt.executor())
                        .with_engines(*runtime_);
        ASSERT_TRUE(deps.queue_host);
        queue_host_ = deps.queue_host;
        ASSERT_TRUE(quarn_core::wiring::queue::register_all(core_.registry(), deps));
        ASSERT_TRUE(quarn_core::wiring::resources::register_from(core_.registry(), deps));
    }

    fs::path ace_dir() const { return dir / "ace"; }
    // While the file exists the engine finishes no job.
    void hold_jobs() { std::ofstream(ace_dir() / "hold") << "hold"; }
    void release_jobs() { fs::remove(ace_dir() / "hold"); }

    quarn_sidecar::coordinator::ResourceCoordinator coordinator() {
        return *queue_host_->coordinator();
    }

    // Drains the bus into the kept events and answers the newest payload of `topic` for which
    // `done` holds, waiting for further events up to the limit.
    std::optional<Value> await_event(std::string_view topic,
                                     const std::function<bool(const Value&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        std::size_t seen = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto got = events_.try_receive())
                if (auto* e = std::get_if<quarn_core::events::EventPtr>(&*got))
                    kept_.emplace_back(std::string((*e)->event().channel), (*e)->event().payload);
            for (; seen < kept_.size(); ++seen)
                if (kept_[seen].first == topic && done(kept_[seen].second)) {
                    auto found = kept_[seen].second;
                    ++seen;
                    return found;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    std::optional<Value> await_snapshot(const std::function<bool(const Value&)>& done) {
        return await_event("queue:snapshot", done);
    }
    // Forgets the events seen so far, so that a wait sees only what comes after.
    void forget_events() {
        while (events_.try_receive()) {
        }
        kept_.clear();
    }
    std::size_t snapshot_events() {
        while (auto got = events_.try_receive())
            if (auto* e = std::get_if<quarn_core::events::EventPtr>(&*got))
                kept_.emplace_back(std::string((*e)->event().channel), (*e)->event().payload);
        std::size_t n = 0;
        for (const auto& [topic, payload] : kept_)
            n += topic == "queue:snapshot";
        return n;
    }

    Value call(const std::string& channel, const std::string& args = "[]") {
        return core_.call(channel, args);
    }
    Value call_as_agent(const std::string& channel, const std::string& args) {
        const std::string token = core_.server.agent.mint();
        quarn_core::test::RawClient client(core_.server.port());
        auto reply =
            client.roundtrip(quarn_core::test::request_text("POST", "/v1/ipc/" + channel,
                                                            {{"host", core_.server.host()},
                                                             {"authorization", "Bearer " + token},
                                                             {"content-type", "application/json"}},
                                                            args));
        auto parsed = quarn_json::parse(reply.body);
        if (!parsed) throw std::runtime_error("reply is not JSON: " + reply.body);
        return std::move(*parsed);
    }

    static std::string request(std::string_view prompt, std::optional<long long> seed = {}) {
        std::string out = R"({"prompt":")" + std::string(prompt) +
                          R"(","durationSec":20,"preset":"turbo-validated")";
        if (seed) out += R"(,"seed":)" + std::to_string(*seed);
        return out + "}";
    }

    static bool all_settled(const Value& snapshot, std::size_t count) {
        const auto& entries = entries_of(snapshot);
        if (entries.size() != count) return false;
        for (const auto& e : entries)
            if (status_of(e) == "pending" || status_of(e) == "running") return false;
        return true;
    }
    static bool running(const Value& snapshot) {
        return snapshot.as_object().contains("activeId") &&
               !snapshot.as_object().at("activeId").is_null();
    }
    // Running, and the engine has the take: the queue publishes "running" once before it hands
    // the take to the engine and again with the engine's job id.
    static bool handed_to_engine(const Value& snapshot) {
        if (!running(snapshot)) return false;
        const auto& active = snapshot.as_object().at("activeId");
        for (const auto& e : entries_of(snapshot)) {
            const auto& entry = e.as_object();
            if (entry.at("id") != active) continue;
            return entry.contains("jobId") && entry.at("jobId").is_string();
        }
        return false;
    }

    CoreServer core_;
    quarn_core::events::Subscription events_;
    std::vector<std::pair<std::string, Value>> kept_;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime_;
    std::shared_ptr<quarn_core::wiring::host::QueueHost> queue_host_;
};

TEST(QueueArguments, EntryIdsAreTheRendererTextOfTheArgument) {
    using quarn_core::wiring::queue::entry_id;
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"("abc")", "abc"},
        {R"(" spaced ")", " spaced "},
        {R"(["a",1,null])", "a,1,null"},
        {R"([])", ""},
        {R"({})", "[object Object]"},
        {R"({"id":"x"})", "[object Object]"},
        {"12", "12"},
        {"-3", "-3"},
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {R"([["a","b"],"c"])", "a,b,c"},
    };
    for (const auto& [json, want] : cases) {
        auto v = quarn_json::parse(json);
        ASSERT_TRUE(v) << json;
        EXPECT_EQ(entry_id(*v), want) << json;
    }
}

TEST(QueueArguments, MovePositionsTruncateAndSaturate) {
    using quarn_core::wiring::queue::move_position;
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"2", 2},
        {"2.9", 2},
        {"-1", -1},
        {"-1.7", -1},
        {"1e300", std::numeric_limits<std::int64_t>::max()},
        {"-1e300", std::numeric_limits<std::int64_t>::min()},
        {"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
        {R"("3")", 0},
        {"null", 0},
        {"true", 0},
        {"[4]", 0},
        {R"({"at":4})", 0},
    };
    for (const auto& [json, want] : cases) {
        auto v = quarn_json::parse(json);
        ASSERT_TRUE(v) << json;
        EXPECT_EQ(move_position(*v), want) << json;
    }
}

TEST_F(QueueChannels, TakesRunThroughTheEngineWithConsecutiveSeedsAndTheirSnapshotsArePublished) {
    start();
    const Value first = data_of(call("queue:snapshot"));
    EXPECT_TRUE(entries_of(first).empty());
    EXPECT_FALSE(first.as_object().at("paused").as_bool());

    for (const char* count : {"0", "5", "2.5", "-1", R"("2")", "null", "2.0"})
        EXPECT_EQ(
            error_of(call("queue:enqueue-takes", "[" + request("bad count") + "," + count + "]")),
            "take count must be from 1 to 4")
            << count;
    EXPECT_EQ(error_of(call("queue:enqueue-takes", "[" + request("no count") + "]")),
              "take count must be from 1 to 4");
    EXPECT_TRUE(entries_of(data_of(call("queue:snapshot"))).empty());

    const Value added = data_of(call("queue:enqueue-takes", "[" + request("rain", 41) + ",3]"));
    ASSERT_EQ(entries_of(added).size(), 3u);
    std::vector<std::uint64_t> seeds;
    for (const auto& e : entries_of(added)) {
        const auto& r = e.as_object().at("request").as_object();
        EXPECT_EQ(r.at("prompt").as_string(), "rain");
        seeds.push_back(r.at("seed").to_number<std::uint64_t>());
    }
    EXPECT_EQ(seeds, (std::vector<std::uint64_t>{41, 42, 43}));

    // The engine child runs them one after the other; every change is a pushed snapshot.
    auto settled = await_snapshot([](const Value& s) { return all_settled(s, 3); });
    ASSERT_TRUE(settled);
    EXPECT_EQ(statuses(*settled), (std::vector<std::string>{"done", "done", "done"}));
    EXPECT_FALSE(running(*settled));
    for (const auto& e : entries_of(*settled))
        EXPECT_TRUE(
            e.as_object().at("job").as_object().at("result").as_object().contains("trackId"))
            << text_of(e);
    EXPECT_EQ(statuses(data_of(call("queue:snapshot"))), statuses(*settled));

    // A seed at the top of the 32-bit range wraps for the second take.
    const Value wrapped =
        data_of(call("queue:enqueue-takes", "[" + request("wrap", 4294967295LL) + ",2]"));
    ASSERT_EQ(entries_of(wrapped).size(), 5u);
    EXPECT_EQ(entries_of(wrapped)[3].as_object().at("request").as_object().at("seed"),
              Value(4294967295LL));
    EXPECT_EQ(entries_of(wrapped)[4].as_object().at("request").as_object().at("seed"), Value(0));
    ASSERT_TRUE(await_snapshot([](const Value& s) { return all_settled(s, 5); }));

    // "queue:clear" takes the finished takes away and publishes one snapshot.
    forget_events();
    const Value cleared = data_of(call("queue:clear", R"(["ignored"])"));
    EXPECT_TRUE(entries_of(cleared).empty());
    EXPECT_EQ(snapshot_events(), 1u);
    data_of(call("queue:clear"));
    EXPECT_EQ(snapshot_events(), 2u) << "a clear that removes nothing still publishes";
}

TEST_F(QueueChannels, PauseLetsTheRunningTakeFinishAndResumeStartsTheNext) {
    start();
    const Value idle = data_of(call("queue:pause"));
    EXPECT_TRUE(idle.as_object().at("paused").as_bool());
    EXPECT_EQ(idle.as_object().at("pauseReason"), "Queue paused.");
    data_of(call("queue:resume", R"([1,2])"));

    hold_jobs();
    data_of(call("queue:enqueue-takes", "[" + request("slow", 7) + ",2]"));
    auto started = await_snapshot(running);
    ASSERT_TRUE(started);
    const std::string first = std::string(started->as_object().at("activeId").as_string());

    const Value paused = data_of(call("queue:pause"));
    EXPECT_EQ(paused.as_object().at("pauseReason"), "Paused after the current take.");
    EXPECT_EQ(std::string(paused.as_object().at("activeId").as_string()), first);

    release_jobs();
    auto after = await_snapshot([&](const Value& s) {
        return !running(s) && !entries_of(s).empty() && status_of(entries_of(s)[0]) == "done";
    });
    ASSERT_TRUE(after);
    EXPECT_EQ(statuses(*after), (std::vector<std::string>{"done", "pending"}));
    EXPECT_TRUE(after->as_object().at("paused").as_bool());

    // Resume answers before the pump starts the waiting take; an event shows it running.
    const Value resumed = data_of(call("queue:resume"));
    EXPECT_FALSE(resumed.as_object().at("paused").as_bool());
    EXPECT_FALSE(resumed.as_object().contains("pauseReason"));
    ASSERT_TRUE(await_snapshot([](const Value& s) { return all_settled(s, 2); }));
    EXPECT_EQ(statuses(data_of(call("queue:snapshot"))),
              (std::vector<std::string>{"done", "done"}));
}

TEST_F(QueueChannels, WaitingTakesAreMovedEditedCopiedAndRemovedAndTheRunningOneCancelled) {
    start();
    data_of(call("queue:pause"));
    const Value three = data_of(call("queue:enqueue-takes", "[" + request("one", 1) + ",3]"));
    const auto id = ids(three);
    ASSERT_EQ(id.size(), 3u);
    EXPECT_EQ(statuses(three), (std::vector<std::string>{"pending", "pending", "pending"}));

    const Value moved = data_of(call("queue:move", R"([")" + id[2] + R"(",-1])"));
    EXPECT_EQ(ids(moved), (std::vector<std::string>{id[2], id[0], id[1]}));
    const Value back = data_of(call("queue:move", R"([")" + id[2] + R"(",1e300])"));
    EXPECT_EQ(ids(back), id);
    const Value text_position = data_of(call("queue:move", R"([")" + id[1] + R"(","2"])"));
    EXPECT_EQ(ids(text_position), (std::vector<std::string>{id[1], id[0], id[2]}));

    const Value edited =
        data_of(call("queue:edit", "[\"" + id[0] + "\"," + request("edited", 9) + "]"));
    for (const auto& e : entries_of(edited)) {
        if (e.as_object().at("id").as_string() == id[0]) {
            EXPECT_EQ(e.as_object().at("request").as_object().at("prompt"), "edited");
            EXPECT_EQ(e.as_object().at("request").as_object().at("seed"), Value(9));
        }
    }
    EXPECT_FALSE(error_of(call("queue:edit", "[\"" + id[0] + "\",{\"prompt\":5}]")).empty());

    const Value copied = data_of(call("queue:duplicate", R"([")" + id[0] + R"("])"));
    ASSERT_EQ(entries_of(copied).size(), 4u);
    const Value removed = data_of(call("queue:remove", R"([")" + id[1] + R"(","extra"])"));
    EXPECT_EQ(entries_of(removed).size(), 3u);
    for (const auto& e : entries_of(removed))
        EXPECT_NE(e.as_object().at("id").as_string(), id[1]);

    EXPECT_EQ(error_of(call("queue:remove")), "queue entry null is not pending");
    EXPECT_EQ(error_of(call("queue:remove", R"([["x1","x2"]])")),
              "queue entry x1,x2 is not pending");
    EXPECT_EQ(error_of(call("queue:duplicate", R"([12])")), "queue entry 12 is not pending");

    // The running take is stopped by "queue:cancel", which pauses the queue.
    hold_jobs();
    data_of(call("queue:resume"));
    ASSERT_TRUE(await_snapshot(running));
    const Value cancelled = data_of(call("queue:cancel", R"(["ignored"])"));
    EXPECT_TRUE(cancelled.as_object().at("paused").as_bool());
    EXPECT_EQ(cancelled.as_object().at("pauseReason"), "Current take stopped. Resume when ready.");
    EXPECT_FALSE(running(cancelled));
    const auto after = statuses(cancelled);
    EXPECT_EQ(std::count(after.begin(), after.end(), "cancelled"), 1) << text_of(cancelled);
    EXPECT_EQ(std::count(after.begin(), after.end(), "pending"), 2) << text_of(cancelled);
    release_jobs();
}

TEST_F(QueueChannels, ABlindPairIsRevealedOnceBothFinishAndAnUnfinishedPairIsAbandoned) {
    start();
    const std::string variant = R"({"profileId":"turbo-expert","steps":12})";
    EXPECT_EQ(error_of(call("queue:compare", "[" + request("pair") + "]")),
              "comparison variant is invalid");
    EXPECT_EQ(error_of(call("queue:compare", "[" + request("pair") + R"(,{"profileId":3}])")),
              "comparison variant is invalid");

    hold_jobs();
    const Value pair =
        data_of(call("queue:compare", "[" + request("pair", 5) + "," + variant + "]"));
    const auto& entries = entries_of(pair);
    ASSERT_EQ(entries.size(), 2u);
    const auto& a = entries[0].as_object().at("comparison").as_object();
    const auto& b = entries[1].as_object().at("comparison").as_object();
    EXPECT_EQ(a.at("blindLabel"), "A");
    EXPECT_EQ(b.at("blindLabel"), "B");
    EXPECT_EQ(a.at("groupId"), b.at("groupId"));
    EXPECT_FALSE(a.at("revealed").as_bool());
    EXPECT_FALSE(entries[0].as_object().contains("internalBlueprint"));
    const std::string group(a.at("groupId").as_string());
    EXPECT_EQ(group.size(), 36u);

    ASSERT_TRUE(await_snapshot(running));
    EXPECT_EQ(error_of(call("queue:reveal", R"([")" + group + R"("])")),
              "comparison can be revealed after both candidates finish");
    EXPECT_EQ(error_of(call("queue:discard-comparison", R"([")" + group + R"("])")),
              "stop the running candidate before abandoning its comparison");
    release_jobs();
    ASSERT_TRUE(await_snapshot([](const Value& s) { return all_settled(s, 2); }));

    EXPECT_EQ(error_of(call("queue:reveal", "[7]")), "comparison group is invalid");
    EXPECT_EQ(error_of(call("queue:reveal", R"([")" + std::string(129, 'g') + R"("])")),
              "comparison group is invalid");
    EXPECT_EQ(error_of(call("queue:reveal", R"([")" + std::string(128, 'g') + R"("])")),
              "comparison group is unavailable");
    const Value revealed = data_of(call("queue:reveal", R"([")" + group + R"("])"));
    for (const auto& e : entries_of(revealed))
        EXPECT_TRUE(e.as_object().at("comparison").as_object().at("revealed").as_bool());

    // A pair that has not started is abandoned whole; a second discard finds nothing to do.
    data_of(call("queue:pause"));
    const Value second =
        data_of(call("queue:compare", "[" + request("again", 6) + "," + variant + "]"));
    const std::string other(
        entries_of(second)[2].as_object().at("comparison").as_object().at("groupId").as_string());
    EXPECT_EQ(error_of(call("queue:discard-comparison")), "comparison group is invalid");
    EXPECT_EQ(error_of(call("queue:discard-comparison", "[7]")), "comparison group is invalid");
    const Value abandoned = data_of(call("queue:discard-comparison", R"([")" + other + R"("])"));
    EXPECT_EQ(statuses(abandoned),
              (std::vector<std::string>{"done", "done", "cancelled", "cancelled"}));
    EXPECT_EQ(entries_of(abandoned)[2].as_object().at("error").as_object().at("code"),
              "comparison_abandoned");
    EXPECT_EQ(error_of(call("queue:discard-comparison", R"([")" + other + R"("])")),
              "comparison has no unfinished candidate");
    // Removing one candidate of a pair is refused, so the group stays whole.
    EXPECT_EQ(error_of(call(
                  "queue:remove",
                  R"([")" + std::string(entries_of(second)[2].as_object().at("id").as_string()) +
                      R"("])")),
              "queue entry " + std::string(entries_of(second)[2].as_object().at("id").as_string()) +
                  " is not pending");
}

TEST_F(QueueChannels, TheCoordinatorRefusesNewWorkWhileTheQueueStaysUnderControl) {
    start();
    const Value idle = data_of(call("resource:state", R"(["ignored"])"));
    EXPECT_EQ(idle.as_object().at("state"), "idle");
    EXPECT_TRUE(idle.as_object().at("detail").is_null());

    data_of(call("queue:pause"));
    const auto one = ids(data_of(call("queue:enqueue-takes", "[" + request("kept") + ",1]")));
    ASSERT_EQ(one.size(), 1u);

    // An engine change needs an empty queue, and says so at once.
    const auto gpu = coordinator();
    auto refused = rt.sync([&] { return gpu.begin_engine_mutation(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "empty the generation queue before running an engine compatibility proof");

    data_of(call("queue:clear"));
    data_of(call("queue:remove", R"([")" + one[0] + R"("])"));
    EXPECT_TRUE(entries_of(data_of(call("queue:snapshot"))).empty());
    forget_events();
    auto held = rt.sync([&] { return gpu.begin_engine_mutation(); });
    ASSERT_TRUE(held) << held.error().display();
    auto state = await_event("resource:state", [](const Value&) { return true; });
    ASSERT_TRUE(state);
    EXPECT_EQ(state->as_object().at("state"), "engine-mutation");
    EXPECT_EQ(data_of(call("resource:state")).as_object().at("detail"),
              "An engine change is in progress.");

    for (const auto& [channel, args] : std::vector<std::pair<std::string, std::string>>{
             {"queue:enqueue-takes", "[" + request("x") + ",1]"},
             {"queue:compare", "[null,null]"},
             {"queue:duplicate", R"(["no-such-id"])"},
             {"queue:enqueue", "[" + request("x") + "]"}})
        EXPECT_EQ(error_of(call(channel, args)), "An engine change is in progress.") << channel;
    for (const char* channel : {"queue:pause", "queue:cancel", "queue:clear", "queue:resume"})
        EXPECT_TRUE(data_of(call(channel)).is_object()) << channel;

    ASSERT_TRUE(rt.sync([&] { return held->release(); }));
    auto back = await_event("resource:state",
                            [](const Value& s) { return s.as_object().at("state") == "idle"; });
    ASSERT_TRUE(back);
    const Value queued = data_of(call("queue:enqueue", "[" + request("after") + "]"));
    EXPECT_EQ(entries_of(queued).size(), 1u);
    // While the take generates the coordinator says so.
    auto generating = await_event(
        "resource:state", [](const Value& s) { return s.as_object().at("state") == "generating"; });
    ASSERT_TRUE(generating);
    ASSERT_TRUE(await_snapshot([](const Value& s) { return all_settled(s, 1); }));
}

TEST_F(QueueChannels, AgentsAreRefusedWritesAndPaidRoutesNeedAnApproval) {
    start();
    const std::string writes_off = std::string(quarn_core::wiring::queue::kAgentWritesOff);
    EXPECT_EQ(error_of(call_as_agent("queue:enqueue", "[" + request("agent") + "]")), writes_off);
    EXPECT_EQ(error_of(call_as_agent("queue:cancel", "[]")), writes_off);
    EXPECT_EQ(error_of(call_as_agent("queue:remove", R"(["x"])")), writes_off);
    EXPECT_TRUE(entries_of(data_of(call_as_agent("queue:snapshot", "[]"))).empty());

    EXPECT_EQ(error_of(call("queue:enqueue", "[" + request("paid") + R"(,{"cloudProvider":"c"}])")),
              "paid_route_refused: a paid cloud route needs a consumed approval");
    EXPECT_EQ(error_of(call("queue:enqueue", "[" + request("paid") +
                                                 R"(,{"cloudProvider":null,"approvalId":"a1"}])")),
              "paid_route_refused: unknown_approval: no such approval, or it expired");
    EXPECT_TRUE(entries_of(data_of(call("queue:snapshot"))).empty());

    // A route without a provider, or null, is no paid route.
    data_of(call("queue:pause"));
    EXPECT_EQ(entries_of(
                  data_of(call("queue:enqueue", "[" + request("free") + R"(,{"approvalId":"x"}])")))
                  .size(),
              1u);
    EXPECT_EQ(entries_of(data_of(call("queue:enqueue", "[" + request("free") + ",null]"))).size(),
              2u);
}

} // namespace

namespace {

TEST_F(QueueChannels, OnlyTheActiveEnginesSidecarEventsReachTheQueue) {
    start();
    hold_jobs();
    data_of(call("queue:enqueue", "[" + request("lost") + "]"));
    // A loss reported before the engine has the take finds no job of the engine to abort.
    auto started = await_snapshot(handed_to_engine);
    ASSERT_TRUE(started);
    const auto& supervisor = runtime_->host()->supervisor();
    using quarn_sidecar::supervisor::SidecarLifecycleEvent;
    using quarn_sidecar::supervisor::SidecarLifecycleKind;

    // The listener decides at once: another pack's exit starts no queue work.
    supervisor.notify_lifecycle(
        SidecarLifecycleEvent{"vx.other.pack", SidecarLifecycleKind::UnexpectedExit, std::nullopt});
    const Value untouched = data_of(call("queue:snapshot"));
    EXPECT_TRUE(running(untouched));
    EXPECT_FALSE(untouched.as_object().at("paused").as_bool());

    supervisor.notify_lifecycle(SidecarLifecycleEvent{
        std::string(kAce), SidecarLifecycleKind::UnexpectedExit, std::nullopt});
    auto lost = await_snapshot([](const Value& s) { return all_settled(s, 1); });
    ASSERT_TRUE(lost);
    EXPECT_EQ(statuses(*lost), (std::vector<std::string>{"failed"}));
    EXPECT_EQ(entries_of(*lost)[0].as_object().at("error").as_object().at("code"), "sidecar_lost");
    EXPECT_TRUE(data_of(call("queue:snapshot")).as_object().at("paused").as_bool());
    release_jobs();
}

} // namespace

} // namespace queue_test
