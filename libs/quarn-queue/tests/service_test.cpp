// The queue service: argument parsers, blind pairs, enqueue with the new id, and the reaction
// to the engine sidecar's exits and restarts.
#include "queue_support.hpp"

#include "quarn_json/reader.hpp"

#include "quarn_queue/gpu_retry.hpp"

#include "quarn_test/sync_log.hpp"

#include <gtest/gtest.h>

namespace service_test {

namespace {

using namespace quarn_queue;
using namespace quarn_queue::testing;
using gq::QueueEntryStatus;
using service::SidecarEvent;

// The engine target as the service sees it; an abort ends the running job as the engine would.
class TestAdmission final : public service::QueueAdmission {
public:
    std::optional<std::string> request_error(const Value& request) const override {
        if (!request.is_object()) return "request is not an object";
        return std::nullopt;
    }
    boost::asio::awaitable<std::expected<service::GenerateRequest, error::EngineProviderError>>
    resolve_queued_request(service::GenerateRequest request) const override {
        ++resolved;
        if (fail_with) co_return std::unexpected(*fail_with);
        request.seed = 7;
        co_return request;
    }
    boost::asio::awaitable<std::expected<service::ComparisonPair, error::EngineProviderError>>
    resolve_comparison_pair(service::GenerateRequest request,
                            service::ComparisonVariant variant) const override {
        ++resolved;
        if (fail_with) co_return std::unexpected(*fail_with);
        service::ComparisonPair pair{request, request};
        pair.control.preset = "control";
        pair.candidate.preset = variant.profile_id;
        co_return pair;
    }
    std::expected<std::optional<types::QueueTarget>, error::EngineProviderError>
    current_target() const override {
        return types::QueueTarget{"vx.quarn.engine.acestep", "1.0.0", 1, std::nullopt};
    }
    boost::asio::awaitable<std::expected<void, error::EngineProviderError>>
    abort_active(std::string code, std::string message) const override {
        ++aborts;
        if (abort_job) engine->finish(*abort_job, ScriptedEngine::failed(code, message));
        co_return std::expected<void, error::EngineProviderError>{};
    }

    std::shared_ptr<ScriptedEngine> engine;
    std::optional<std::string> abort_job;
    std::optional<error::EngineProviderError> fail_with;
    mutable std::atomic<int> aborts{0};
    mutable std::atomic<int> resolved{0};
};

struct ServiceFixture {
    TempDir dir;
    Fixture f{dir.path()};
    std::shared_ptr<TestAdmission> admission = std::make_shared<TestAdmission>();
    std::shared_ptr<std::atomic<int>> sleeps = std::make_shared<std::atomic<int>>(0);
    service::GenerationQueue queue{f.scheduler, admission};
    Runtime rt;

    ServiceFixture() {
        admission->engine = f.engine;
        auto counted = sleeps;
        queue.with_sleep([counted](std::uint64_t) -> boost::asio::awaitable<void> {
            ++*counted;
            co_return;
        });
        EXPECT_TRUE(rt.run([&] { return f.scheduler.init(); }));
    }
    // Shut down before the run time ends, as the queue's owner does: a take or a save still in
    // flight when the run time stops would stay suspended, holding the scheduler, for good.
    ~ServiceFixture() {
        (void)rt.run([&] { return f.scheduler.shutdown(); });
    }
    std::string enqueue(std::string prompt) {
        auto r = rt.run([&] { return queue.enqueue_generation(request(prompt)); });
        EXPECT_TRUE(r);
        return r ? r->second : std::string();
    }
    service::SidecarEventOutcome event(SidecarEvent e) {
        return rt.run([&] { return queue.on_sidecar_event(e); });
    }
    gq::QueueEntry entry(std::string_view id) {
        auto e = gpu_retry::entry(f.scheduler, id);
        EXPECT_TRUE(e);
        return e ? *e : gq::QueueEntry{};
    }
    bool running_job_known(const std::string& id) {
        return f.log.wait_for([&](const gq::QueueSnapshot& s) {
            for (const auto& e : s.entries)
                if (e.id == id && e.job_id) return true;
            return false;
        });
    }
};

TEST(QueueService, ParsersTable) {
    auto parse = [](std::string_view text) {
        auto v = quarn_json::parse(text);
        EXPECT_TRUE(v);
        return service::parse_take_count(*v);
    };
    EXPECT_EQ(parse("4"), 4u);
    EXPECT_EQ(parse("1"), 1u);
    for (auto bad : {"0", "5", "2.0", "\"2\"", "-1", "null"})
        EXPECT_FALSE(parse(bad)) << bad;

    auto variant = [](std::string_view text) {
        auto v = quarn_json::parse(text);
        EXPECT_TRUE(v);
        return service::parse_comparison_variant(*v);
    };
    auto ok = variant(R"({"profileId":"turbo-expert"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->profile_id, "turbo-expert");
    EXPECT_FALSE(ok->steps);
    EXPECT_EQ(variant(R"({"profileId":"p","steps":-3.5})")->steps, -3.5);
    const std::string long_id = "{\"profileId\":\"" + std::string(129, 'p') + "\"}";
    for (auto bad : {R"({"profileId":""})", R"({"profileId":"p","steps":"12"})",
                     R"({"profileId":"p","steps":null})", R"({"steps":1})", "[]"})
        EXPECT_FALSE(variant(bad)) << bad;
    EXPECT_FALSE(variant(long_id));
    EXPECT_TRUE(service::valid_group_id("g"));
    EXPECT_EQ(service::valid_group_id("").error().display(), "comparison group is invalid");
}

// An admission that returned survives a power cut: the document naming it was synced, renamed
// and its folder synced before the call came back. Paused, so no start writes after it.
TEST(QueueService, AnAdmissionIsDurableBeforeItReturns) {
    ServiceFixture s;
    ASSERT_TRUE(s.rt.run([&] { return s.f.scheduler.pause(); }));
    quarn_test::SyncLog log({s.f.file});
    const auto id = s.enqueue("kept");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(quarn_test::replaced_durably(log, s.f.file));
    EXPECT_NE(read_text(s.f.file).find(id), std::string::npos);
}

TEST(QueueService, EnqueueResolvesPinsTheTargetAndNamesTheEntry) {
    ServiceFixture s;
    const auto id = s.enqueue("hello");
    EXPECT_EQ(id, "e1");
    ASSERT_TRUE(s.f.engine->wait_started(1));
    const auto start = s.f.engine->starts()[0];
    EXPECT_EQ(start.request.at("seed"), Value(7));
    EXPECT_TRUE(start.typed) << "the resolved request reaches the engine as its record";
    EXPECT_EQ(start.target->plugin_id, "vx.quarn.engine.acestep");
    auto invalid = s.rt.run([&] { return s.queue.enqueue_generation(Value("nope")); });
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "request is not an object");
}

// The request a channel brings is read once, as it is admitted: one that is not a take's request
// never reaches the engine's resolution, and the engine's own refusal passes on unchanged.
TEST(QueueService, AdmissionReadsTheRequestOnceBeforeResolving) {
    ServiceFixture s;
    const Value empty = quarn_json::parse("{}").value();
    const Value variant = quarn_json::parse(R"({"profileId":"turbo-expert"})").value();
    auto single = s.rt.run([&] { return s.queue.enqueue_generation(empty); });
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().display(), "generation request is invalid: missing field `prompt`");
    auto edited = s.rt.run([&] { return s.queue.edit_generation("e1", empty); });
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().display(), "generation request is invalid: missing field `prompt`");
    auto pair = s.rt.run([&] { return s.queue.enqueue_generation_comparison(empty, variant); });
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().display(), "generation request is invalid: missing field `prompt`");
    auto listed = s.rt.run(
        [&] { return s.queue.enqueue_generation(quarn_json::parse("{\"prompt\":[1]}").value()); });
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(),
              "generation request is invalid: invalid type: sequence, expected a string");
    EXPECT_EQ(s.admission->resolved.load(), 0);

    s.admission->fail_with = error::EngineProviderError{"engine busy", "busy"};
    auto busy = s.rt.run([&] { return s.queue.enqueue_generation(request("x")); });
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().display(), "engine busy");
    auto busy_pair =
        s.rt.run([&] { return s.queue.enqueue_generation_comparison(request("x"), variant); });
    ASSERT_FALSE(busy_pair);
    EXPECT_EQ(busy_pair.error().display(), "engine busy");
    EXPECT_EQ(s.admission->resolved.load(), 2);
    EXPECT_TRUE(s.f.scheduler.snapshot().entries.empty());
}

TEST(QueueService, BlindPairOrderFollowsTheCoin) {
    for (bool coin : {true, false}) {
        ServiceFixture s;
        s.queue.with_coin([coin] { return coin; });
        auto hold = s.rt.run([&] { return s.f.scheduler.inhibit(); });
        ASSERT_TRUE(hold);
        hold->release();
        auto snap = s.rt.run([&] {
            return s.queue.enqueue_generation_comparison(
                request("x"), quarn_json::parse(R"({"profileId":"turbo-expert"})").value());
        });
        ASSERT_TRUE(snap);
        ASSERT_EQ(snap->entries.size(), 2u);
        EXPECT_EQ(snap->entries[0].comparison->blind_label, gq::BlindLabel::A);
        EXPECT_EQ(snap->entries[0].request.to_value().at("preset"),
                  Value(coin ? "control" : "turbo-expert"));
        EXPECT_EQ(snap->entries[0].target->plugin_id, "vx.quarn.engine.acestep");
        ASSERT_TRUE(s.f.engine->wait_started(1));
        EXPECT_EQ(s.f.engine->starts()[0].request.at("preset"),
                  Value(coin ? "control" : "turbo-expert"));
        auto bad = s.rt.run(
            [&] { return s.queue.enqueue_generation_comparison(request("x"), Value(nullptr)); });
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().display(), "comparison variant is invalid");
        s.f.engine->finish("job-1", ScriptedEngine::failed("x", "stop"));
    }
}

TEST(QueueService, SidecarLossRequeuesTheTakeOnTheCpu) {
    ServiceFixture s;
    const auto lost = s.enqueue("take");
    s.enqueue("next");
    ASSERT_TRUE(s.running_job_known(lost));
    s.admission->abort_job = "job-1";
    auto exit = s.event(SidecarEvent::UnexpectedExit);
    EXPECT_EQ(exit, service::SidecarEventOutcome{});
    EXPECT_EQ(s.queue.lost_take(), lost);
    ASSERT_TRUE(s.f.log.wait_for([&](const gq::QueueSnapshot& snap) {
        for (const auto& e : snap.entries)
            if (e.id == lost && e.status == QueueEntryStatus::Failed) return true;
        return false;
    }));
    auto failed = s.entry(lost);
    EXPECT_EQ(failed.error->code, "sidecar_lost");
    EXPECT_EQ(failed.error->message, "The engine sidecar exited during generation.");
    EXPECT_TRUE(s.f.scheduler.snapshot().paused);
    EXPECT_EQ(s.f.engine->starts().size(), 1u);

    auto back = s.event(SidecarEvent::RestartedOnCpu);
    EXPECT_EQ(back.lost, lost);
    ASSERT_TRUE(back.copy);
    EXPECT_FALSE(back.requeue_error);
    EXPECT_FALSE(s.queue.lost_take());
    ASSERT_TRUE(s.f.engine->wait_started(2));
    const auto starts = s.f.engine->starts();
    EXPECT_EQ(starts[1].request, starts[0].request);
    EXPECT_EQ(starts[1].target, starts[0].target);
    auto snap = s.f.scheduler.snapshot();
    EXPECT_FALSE(snap.paused);
    EXPECT_EQ(snap.active_id, back.copy);
    EXPECT_EQ(s.entry(lost).status, QueueEntryStatus::Failed);
    s.f.engine->finish("job-2", ScriptedEngine::done());
}

TEST(QueueService, RestartWithoutCpuMoveAndNothingRunning) {
    ServiceFixture s;
    EXPECT_EQ(s.event(SidecarEvent::UnexpectedExit), service::SidecarEventOutcome{});
    EXPECT_EQ(s.admission->aborts.load(), 0);
    const auto lost = s.enqueue("take");
    ASSERT_TRUE(s.running_job_known(lost));
    s.admission->abort_job = "job-1";
    s.event(SidecarEvent::UnexpectedExit);
    s.event(SidecarEvent::Restarted);
    EXPECT_FALSE(s.queue.lost_take());
    EXPECT_EQ(s.event(SidecarEvent::RestartedOnCpu), service::SidecarEventOutcome{});
    EXPECT_TRUE(s.f.scheduler.snapshot().paused);
    EXPECT_EQ(s.f.engine->starts().size(), 1u);
}

TEST(QueueService, RetryGivesUpWhenTheTakeNeverSettlesOrTheQueueIsFull) {
    {
        ServiceFixture s;
        const auto lost = s.enqueue("take");
        ASSERT_TRUE(s.running_job_known(lost));
        s.event(SidecarEvent::UnexpectedExit); // the abort ends nothing
        auto back = s.event(SidecarEvent::RestartedOnCpu);
        EXPECT_EQ(back.lost, lost);
        EXPECT_FALSE(back.copy);
        EXPECT_EQ(s.sleeps->load(), 120);
        s.f.engine->finish("job-1", ScriptedEngine::done());
    }
    {
        ServiceFixture s;
        const auto lost = s.enqueue("take");
        ASSERT_TRUE(s.running_job_known(lost));
        for (int i = 0; i < 32; ++i)
            s.enqueue("w" + std::to_string(i));
        s.admission->abort_job = "job-1";
        s.event(SidecarEvent::UnexpectedExit);
        ASSERT_TRUE(s.f.log.wait_for(
            [&](const gq::QueueSnapshot& snap) { return !snap.active_id && snap.paused; }));
        auto back = s.event(SidecarEvent::RestartedOnCpu);
        EXPECT_EQ(back.lost, lost);
        EXPECT_EQ(back.requeue_error, "queue pending cap is 32");
        EXPECT_TRUE(s.f.scheduler.snapshot().paused);
    }
}

TEST(QueueService, PauseReasonsFollowTheRunningTake) {
    ServiceFixture s;
    auto idle = s.rt.run([&] { return s.f.scheduler.pause(); });
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->pause_reason, "Queue paused.");
    ASSERT_TRUE(s.rt.run([&] { return s.f.scheduler.resume(); }));
    s.enqueue("x");
    ASSERT_TRUE(s.f.engine->wait_started(1));
    auto busy = s.rt.run([&] { return s.f.scheduler.pause(); });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->pause_reason, "Paused after the current take.");
    EXPECT_EQ(busy->active_id, "e1");
    s.f.engine->finish("job-1", ScriptedEngine::done());
}

} // namespace

} // namespace service_test
