// The first-generation engine driver over the Core host: the fake engine installed as a pack,
// started by the host, takes stored in the real track library with their generation record,
// and the engine's log lines relayed to the queue.
#include "quarn_host_test/support.hpp"

#include "quarn_contract/generation_record.hpp"
#include "quarn_core/host/ace.hpp"
#include "quarn_core/host/drivers.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/sidecars.hpp"

#include <gtest/gtest.h>

namespace ace_host_test {

namespace {

using namespace quarn_core::host;
using namespace quarn_core::host::testing;
using quarn_contract::engine::GenerateRequest;
using quarn_contract::engine::JobStatus;

constexpr std::string_view kAce = "vx.quarn.engine.acestep";

class AceHostTest : public HostFixture {
protected:
    std::shared_ptr<CoreHost> host_with_engine(std::string modes) {
        // A second-generation engine pack comes first by id and is passed over.
        install_pack(plugins(), PackSpec("vx.a.engine").kind_("engine").protocol_(2));
        install_pack(plugins(), PackSpec(std::string(kAce))
                                    .kind_("engine")
                                    .args_({"--ace", modes, "--ace-dir", (dir / "ace").string()}));
        fs::create_directories(dir / "ace");
        auto o = options();
        o.services.media = media::services();
        o.services.ace_compat = ace::ace_compat_factory();
        o.services.ace_progress = relay;
        auto made = CoreHost::create(std::move(o), rt.executor());
        EXPECT_TRUE(made) << made.error().display();
        hosts.push_back(*made);
        return *made;
    }

    std::shared_ptr<ace::AceProgress> relay = std::make_shared<ace::AceProgress>();
};

TEST_F(AceHostTest, ATakeLandsInTheLibraryWithItsRecordAndItsProgressReachesTheQueue) {
    auto host = host_with_engine("ok");
    ace::HostAce seam(host);
    auto active = seam.active_engine();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->plugin_id, kAce);
    EXPECT_EQ(active->installed_version, "1.0.0");
    EXPECT_FALSE(seam.health(kAce)) << "not started yet";

    // The driver is bound before the engine starts, so its sidecar gets an observer.
    drivers::Drivers factory(host);
    auto driver = factory.ace_compat();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->id(), "ace-step-v1-compat");
    queue->mark_runtime_ready();
    rt.sync([&] { return relay->bind_queue(queue); });
    auto manifest = host->manifest(kAce, "1.0.0");
    ASSERT_TRUE(manifest);
    auto started = rt.sync([&] { return host->start(*manifest); });
    ASSERT_TRUE(started) << started.error();
    auto health = seam.health(kAce);
    ASSERT_TRUE(health && health->running && health->port);

    GenerateRequest request;
    request.prompt = "a warm piano ballad";
    request.duration_sec = quarn_json::Finite::or_zero(30);
    request.preset = "turbo-validated";
    auto resolved = rt.sync([&] { return driver->resolve_queued_request(request); });
    ASSERT_TRUE(resolved) << resolved.error().message;
    auto id = driver->start_generate(*resolved, std::nullopt);
    ASSERT_TRUE(id) << id.error();
    auto settled = rt.sync([&] { return driver->settled(*id); });
    ASSERT_TRUE(settled && *settled);
    const auto& state = **settled;
    ASSERT_EQ(state.status, JobStatus::Done) << (state.error ? state.error->message : "");

    auto library = host->library();
    const std::string track = state.result->track_id;
    auto detail = rt.sync([&] { return library->get_track_detail(track, false); });
    ASSERT_TRUE(detail) << detail.error().display();
    ASSERT_TRUE(detail->generation);
    EXPECT_EQ(detail->generation->job_id, *id);
    EXPECT_EQ(detail->generation->engine.plugin_id, kAce);
    EXPECT_EQ(detail->generation->phases.size(), 3u);
    ASSERT_TRUE(eventually([&] {
        auto prompts = rt.sync([&] { return library->list_prompts(); });
        return prompts && !prompts->empty() && prompts->front().text == "a warm piano ballad";
    }));
    // The log lines went through the relay to the driver and on to the queue.
    EXPECT_GT(queue->progress_changes.load(), 0);
    auto observer = relay->observer_for("vx.a.engine");
    EXPECT_FALSE(observer) << "only the first-generation engine's sidecar is observed";
    stop_host(host);
}

TEST_F(AceHostTest, AnEngineThatDiesMidJobEndsTheTakeAsFailed) {
    auto host = host_with_engine("crash");
    drivers::Drivers factory(host);
    auto driver = factory.ace_compat();
    auto manifest = host->manifest(kAce, "1.0.0");
    ASSERT_TRUE(rt.sync([&] { return host->start(*manifest); }));
    GenerateRequest request;
    request.prompt = "p";
    request.duration_sec = quarn_json::Finite::or_zero(30);
    request.preset = "turbo-validated";
    auto resolved = rt.sync([&] { return driver->resolve_queued_request(request); });
    ASSERT_TRUE(resolved) << resolved.error().message;
    auto id = driver->start_generate(*resolved, std::nullopt);
    ASSERT_TRUE(id);
    auto settled = rt.sync([&] { return driver->settled(*id); });
    ASSERT_TRUE(settled && *settled);
    EXPECT_EQ((*settled)->status, JobStatus::Error);
    EXPECT_EQ((*settled)->error->code, "engine_error");
    EXPECT_DOUBLE_EQ((*settled)->progress.value(), 0.5) << "it died in the synthesis phase";
    auto listed = rt.sync([&] { return host->library()->list_tracks(); });
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    stop_host(host);
}

TEST_F(AceHostTest, ABlindPairAndTheActionsProbeAgainstTheInstalledEngine) {
    auto host = host_with_engine("ok");
    drivers::Drivers factory(host);
    auto driver = factory.ace_compat();
    sidecars::HostSidecars sides(host);
    auto manifest = host->manifest(kAce, "1.0.0");
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(rt.sync([&] { return host->start(*manifest); }));
    GenerateRequest request;
    request.prompt = "night drive";
    request.duration_sec = quarn_json::Finite::or_zero(20);
    request.preset = "turbo-validated";
    quarn_engine_api::provider::ComparisonVariant variant;
    variant.profile_id = "turbo-expert";
    variant.steps = 12;
    auto pair = rt.sync([&] { return driver->resolve_comparison_pair(request, variant); });
    ASSERT_TRUE(pair) << pair.error().message;
    auto a = driver->start_generate(pair->control, std::nullopt);
    ASSERT_TRUE(a) << a.error();
    auto first = rt.sync([&] { return driver->settled(*a); });
    ASSERT_EQ((*first)->status, JobStatus::Done);
    auto b = driver->start_generate(pair->candidate, driver->blueprint(*a));
    ASSERT_TRUE(b) << b.error();
    auto second = rt.sync([&] { return driver->settled(*b); });
    ASSERT_EQ((*second)->status, JobStatus::Done);
    auto listed = rt.sync([&] { return host->library()->list_tracks(); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    auto lm_posts = 0;
    for (const auto& line : read_lines(dir / "ace" / "requests.jsonl"))
        lm_posts += line.find(R"("method":"POST","target":"/lm")") != std::string::npos;
    EXPECT_EQ(lm_posts, 1) << "the second take reuses the first one's LM result";

    auto verdict = rt.sync([&] { return sides.run_actions_probe(std::string(kAce), "1.0.0"); });
    ASSERT_TRUE(verdict) << verdict.error().message;
    EXPECT_TRUE(verdict->passed);
    EXPECT_DOUBLE_EQ(verdict->output_sec.value(), 10.0);
    EXPECT_EQ(sides.actions_evidence(), *verdict);
    stop_host(host);
}

TEST_F(AceHostTest, TheRelayKeepsTheFirstDriverAndObservesNothingWithoutOne) {
    auto host = host_with_engine("ok");
    EXPECT_FALSE(relay->observer_for(kAce)) << "no driver bound yet";
    drivers::Drivers factory(host);
    auto first = factory.ace_compat();
    auto second = factory.ace_compat();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(relay->observer_for(kAce));
    second.reset();
    EXPECT_TRUE(relay->observer_for(kAce)) << "the first driver stays bound";
    first.reset();
    EXPECT_FALSE(relay->observer_for(kAce)) << "held weakly";
}

TEST_F(AceHostTest, TheRelayLetsGoOfTheQueueAndSoOfTheHost) {
    // The relay is among the host's services and binds the queue host once the boot has made it
    // ready; the queue host keeps the host's seams, so a relay holding it would keep the host.
    std::weak_ptr<CoreHost> host;
    std::weak_ptr<FakeQueue> built_queue = queue;
    {
        auto o = options();
        o.services.ace_progress = relay;
        auto made = process::EngineRuntime::build(std::move(o), quarn_core::events::EventBus(),
                                                  rt.executor());
        ASSERT_TRUE(made) << made.error().display();
        auto runtime = *made;
        rt.sync([runtime] { return runtime->boot(); });
        host = runtime->host();
        rt.sync([runtime] { return runtime->shutdown(); });
        // From here the runtime alone owns the queue double, as it owns a real queue.
        queue.reset();
    }
    // The relay's binding ends on its own once the queue is ready.
    EXPECT_TRUE(eventually([&] { return built_queue.expired() && host.expired(); }));
}

} // namespace

} // namespace ace_host_test
