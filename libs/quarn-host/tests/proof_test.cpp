// The compatibility proof's host side: the engine-change lease slot over a real resource
// coordinator, the installed engine's manifest and folder, the hot swap of a real fake sidecar,
// the bounded graphics-memory probe and the progress relay on the event bus.
#include "quarn_host_test/support.hpp"
#include "quarn_sidecar_test/idle_deps.hpp"

#include "quarn_contract/generation_evidence.hpp"
#include "quarn_core/host/proof.hpp"
#include "quarn_core/host/proof_engine.hpp"
#include "quarn_engine_ace/props.hpp"

#include "quarn_contract/recommend.hpp"
#include "quarn_contract/sdk_types.hpp"
#include "quarn_json/enum_content.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace proof_test {

namespace {

using namespace quarn_core::host;
using namespace quarn_core::host::testing;
namespace co = quarn_sidecar::coordinator;

using quarn_sidecar::testing::IdleDeps;

class ProofTest : public HostFixture {
protected:
    ProofTest() {
        queue->coord = co::ResourceCoordinator::create(std::make_shared<IdleDeps>(), rt.executor());
    }
    co::ResourceStateName state() const { return queue->coord->snapshot().state; }
};

TEST_F(ProofTest, EngineChangeLeaseSlot) {
    auto host = make_host();
    auto p = std::make_shared<proof::Proof>(host, queue);
    EXPECT_TRUE(rt.sync([p] { return p->confirm(); }));

    // End without begin: nothing to give back.
    EXPECT_TRUE(rt.sync([p] { return p->end_engine_mutation(); }));
    ASSERT_TRUE(rt.sync([p] { return p->begin_engine_mutation(); }));
    EXPECT_TRUE(p->holds_lease());
    EXPECT_EQ(state(), co::ResourceStateName::EngineMutation);
    EXPECT_TRUE(rt.sync([p] { return p->end_engine_mutation(); }));
    EXPECT_FALSE(p->holds_lease());
    EXPECT_EQ(state(), co::ResourceStateName::Idle);
    EXPECT_TRUE(rt.sync([p] { return p->end_engine_mutation(); }));
}

TEST_F(ProofTest, RefusedWhileATrainingRuns) {
    auto host = make_host();
    auto training = rt.sync([c = *queue->coord] { return c.begin_training(); });
    ASSERT_TRUE(training);
    auto p = std::make_shared<proof::Proof>(host, queue);
    auto refused = rt.sync([p] { return p->begin_engine_mutation(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "A training is already running.");
    EXPECT_FALSE(p->holds_lease());
    ASSERT_TRUE(rt.sync([t = *training] { return t.release(); }));
}

TEST_F(ProofTest, LeaseOfADroppedProofIsGivenBack) {
    auto host = make_host();
    {
        auto p = std::make_shared<proof::Proof>(host, queue);
        ASSERT_TRUE(rt.sync([p] { return p->begin_engine_mutation(); }));
        // A second begin gives the first lease back rather than leaking it.
        ASSERT_TRUE(rt.sync([p] { return p->begin_engine_mutation(); }));
        EXPECT_EQ(state(), co::ResourceStateName::EngineMutation);
    }
    EXPECT_TRUE(eventually([&] { return state() == co::ResourceStateName::Idle; }));
}

TEST_F(ProofTest, ManifestsAndFolders) {
    install_pack(plugins(), PackSpec("vx.quarn.engine.acestep").kind_("engine"));
    install_pack(plugins(), PackSpec("vx.v2").kind_("engine").protocol_(2));
    install_pack(plugins(), PackSpec("vx.off").inactive());
    auto host = make_host();
    proof::Proof p(host, queue);
    EXPECT_EQ(p.active_version("vx.quarn.engine.acestep"), "1.0.0");
    EXPECT_EQ(p.active_version("vx.off"), std::nullopt);
    EXPECT_EQ(p.active_version("vx.missing"), std::nullopt);
    auto v2 = p.read_installed_manifest("vx.v2", "1.0.0");
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->executable->idle_unload_minutes, 10);
    auto v1 = p.read_installed_manifest("vx.quarn.engine.acestep", "1.0.0");
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->executable->idle_unload_minutes, std::nullopt);
    EXPECT_EQ(p.version_dir("vx.v2", "1.0.0"), plugins() / "vx.v2" / "1.0.0");
    EXPECT_EQ(p.version_dir("..", "1.0.0"), fs::path());
    EXPECT_EQ(p.version_dir("vx.v2", "1.0.0.staging"), fs::path());
}

TEST_F(ProofTest, HotSwapReplacesTheRunningEngine) {
    install_pack(plugins(), PackSpec("vx.quarn.engine.acestep").kind_("engine"));
    auto host = make_host();
    auto p = std::make_shared<proof::Proof>(host, queue);
    auto m = *p->read_installed_manifest("vx.quarn.engine.acestep", "1.0.0");
    ASSERT_TRUE(rt.sync([p, m] { return p->hot_swap(m); })); // not running: started
    const auto first = host->supervisor().get(m.id)->state()->instance.child.pid();
    ASSERT_TRUE(rt.sync([p, m] { return p->hot_swap(m); }));
    const auto second = host->supervisor().get(m.id)->state()->instance.child.pid();
    EXPECT_NE(first, second);
    EXPECT_TRUE(eventually([&] { return process_gone(*first); }));

    host->supervisor().set_installing(true);
    auto refused = rt.sync([p, m] { return p->hot_swap(m); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "sidecars are stopped while an update installs");
    host->supervisor().set_installing(false);
}

TEST_F(ProofTest, GraphicsMemoryWithoutTheToolIsAbsent) {
    const char* saved = std::getenv("PATH");
    const std::string old = saved ? saved : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    auto host = make_host();
    auto p = std::make_shared<proof::Proof>(host, queue);
    EXPECT_EQ(rt.sync([p] { return p->vram_used_mb(); }), std::nullopt);
    ::setenv("PATH", old.c_str(), 1);
}

TEST(ProofProgress, EverySubscriberReceivesTheRecord) {
    quarn_core::events::EventBus bus;
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    const auto record = quarn_contract::adapters::AdapterProofProgress::at(
        quarn_contract::adapters::AdapterProofStage::Comparison);
    proof::publish_progress(bus, record, {});
    for (auto* sub : {&a, &b}) {
        auto got = sub->try_receive();
        ASSERT_TRUE(got);
        auto* event = std::get_if<quarn_core::events::EventPtr>(&*got);
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)->text(),
                  R"({"channel":"adapters:compatibility-proof-progress","payload":{"stage":")"
                  R"(comparison","detail":")" +
                      record.detail + R"("}})");
    }
    quarn_core::events::EventBus empty;
    proof::publish_progress(empty, record, {}); // nobody listening: no error
}

TEST(ProofProps, DocumentChecks) {
    using quarn_sidecar::transport::TransportResponse;
    const auto answer = [](std::uint16_t status, std::string type, std::string body) {
        TransportResponse r;
        r.status = status;
        if (!type.empty()) r.headers = {{"content-type", type}};
        r.body = std::move(body);
        return r;
    };
    struct Case {
        TransportResponse response;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {answer(200, "application/json", R"({"models":{"lm":["a"]}})"), ""},
        {answer(200, "Application/JSON; charset=utf-8", "{}"), ""},
        {answer(200, "application/json",
                std::string(quarn_engine_ace::props::kPropsMaxBytes - 2, ' ') + "{}"),
         ""},
        {answer(503, "application/json", "{}"), "engine /props returned HTTP 503"},
        {answer(200, "text/html", "{}"), "engine /props did not return JSON"},
        {answer(200, "", "{}"), "engine /props did not return JSON"},
        {answer(200, "application/json",
                std::string(quarn_engine_ace::props::kPropsMaxBytes - 1, ' ') + "{}"),
         "engine /props response is too large"},
        {answer(200, "application/json", "\"\xff\""), "engine /props response is not valid UTF-8"},
        {answer(200, "application/json", "{"), "engine /props response is not valid JSON"},
        {answer(200, "application/json", "\xEF\xBB\xBF{}"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto doc = proof::read_props_document(c.response);
        if (c.error.empty()) {
            EXPECT_TRUE(doc) << doc.error();
        } else {
            ASSERT_FALSE(doc);
            EXPECT_TRUE(doc.error().starts_with(c.error)) << doc.error();
        }
    }
}

TEST_F(ProofTest, PropsFromTheRunningEngine) {
    const auto big = dir / "big.json";
    std::ofstream(big) << "[\"" << std::string(quarn_engine_ace::props::kPropsMaxBytes, 'x')
                       << "\"]";
    install_pack(plugins(), PackSpec("vx.a.engine")
                                .kind_("engine")
                                .args_({"--route", "GET", "/props", "200",
                                        R"({"models":{"lm":["lm-1"],"dit":["dit-1"]}})"}));
    install_pack(
        plugins(),
        PackSpec("vx.b.engine").kind_("engine").args_({"--route", "GET", "/props", "500", "{}"}));
    install_pack(plugins(), PackSpec("vx.c.engine")
                                .kind_("engine")
                                .args_({"--route", "GET", "/props", "200", "@" + big.string()}));
    auto host = make_host();
    for (const auto* id : {"vx.a.engine", "vx.b.engine", "vx.c.engine"}) {
        auto manifest = host->manifest(id, "1.0.0");
        ASSERT_TRUE(manifest);
        ASSERT_TRUE(rt.sync([&] { return host->start(*manifest); }));
    }
    auto p = std::make_shared<proof::Proof>(host, queue);
    auto props = rt.sync([p] { return p->read_props("vx.a.engine"); });
    ASSERT_TRUE(props) << props.error();
    EXPECT_EQ(quarn_json::to_string(*props), R"({"models":{"lm":["lm-1"],"dit":["dit-1"]}})");
    EXPECT_EQ(rt.sync([p] { return p->read_props("vx.b.engine"); }).error(),
              "engine /props returned HTTP 500");
    EXPECT_EQ(rt.sync([p] { return p->read_props("vx.c.engine"); }).error(),
              "engine /props response is too large");
    EXPECT_EQ(rt.sync([p] { return p->read_props("vx.none"); }).error(),
              "no running sidecar for vx.none");
}

// The key mode and accelerator as the proof meets them inside buffered engine content.
TEST(ProofEnums, NamesOrPositions) {
    using quarn_contract::recommend::Accelerator;
    using quarn_contract::sdk_types::KeyMode;
    const auto key_mode = [](const char* text) {
        auto v = quarn_json::parse(text);
        quarn_json::ValueIn in(*v);
        return quarn_json::read_enum_content<KeyMode>(in);
    };
    const auto accelerator = [](const char* text) {
        auto v = quarn_json::parse(text);
        quarn_json::ValueIn in(*v);
        return quarn_json::read_enum_content<Accelerator>(in);
    };
    EXPECT_EQ(key_mode(R"("minor")"), KeyMode::Minor);
    EXPECT_EQ(key_mode("0"), KeyMode::Major);
    EXPECT_EQ(key_mode("2").error().display(),
              "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(key_mode(R"("Major")").error().display(),
              "unknown variant `Major`, expected `major` or `minor`");
    EXPECT_EQ(accelerator(R"("metal")"), Accelerator::Metal);
    EXPECT_EQ(accelerator("1"), Accelerator::Vulkan);
    EXPECT_EQ(accelerator("3").error().display(),
              "invalid value: integer `3`, expected variant index 0 <= i < 3");
    EXPECT_EQ(accelerator(R"("CUDA")").error().display(),
              "unknown variant `CUDA`, expected one of `cuda`, `vulkan`, `metal`");
    EXPECT_EQ(accelerator("true").error().display(),
              "invalid type: boolean `true`, expected variant identifier");
}

// Fetches its "clip" from the bound sidecar and hands it to the sink when asked to settle.
class FetchingClient final : public proof_engine::GenerationClient {
public:
    FetchingClient(quarn_engine_ace::transport::EngineSidecar engine,
                   std::shared_ptr<proof_engine::take_sink::TakeSink> sink)
        : engine_(std::move(engine)), sink_(std::move(sink)) {}
    std::expected<std::string, quarn_engine_ace::error::EngineError>
    generate(quarn_contract::engine::GenerateRequest,
             std::optional<quarn_contract::generation_evidence::GenerationEngineIdentity>,
             std::optional<std::string>) const override {
        return std::string("job-1");
    }
    boost::asio::awaitable<std::optional<quarn_contract::engine::JobState>>
    settled(std::string) const override {
        quarn_contract::engine::JobState state;
        auto fetch = engine_.request(quarn_sidecar::transport::TransportRequest::get("/clip"));
        auto clip = co_await std::move(fetch);
        if (!clip) {
            state.status = quarn_contract::engine::JobStatus::Error;
            state.error =
                quarn_contract::engine::JobError{clip.error().code, clip.error().message, {}};
            co_return state;
        }
        proof_engine::take_sink::Take take;
        take.job_id = "job-1";
        const auto* first = reinterpret_cast<const std::byte*>(clip->body.data());
        take.wav.assign(first, first + clip->body.size());
        auto write = sink_->add_take(std::move(take));
        auto kept = co_await std::move(write);
        (void)kept;
        state.status = quarn_contract::engine::JobStatus::Done;
        co_return state;
    }
    std::optional<std::string> blueprint(std::string_view) const override { return "plan"; }

private:
    quarn_engine_ace::transport::EngineSidecar engine_;
    std::shared_ptr<proof_engine::take_sink::TakeSink> sink_;
};

TEST_F(ProofTest, GenerateUsesTheInstalledFirstGenerationEngine) {
    install_pack(plugins(), PackSpec("vx.quarn.engine.acestep")
                                .kind_("engine")
                                .args_({"--route", "GET", "/clip", "200", R"("RIFF-clip")"}));
    auto o = options();
    o.services.engine_client = [](quarn_engine_ace::transport::EngineSidecar engine,
                                  std::shared_ptr<proof_engine::take_sink::TakeSink> sink) {
        return std::make_shared<FetchingClient>(std::move(engine), std::move(sink));
    };
    auto made = CoreHost::create(std::move(o), rt.executor());
    ASSERT_TRUE(made);
    auto host = *made;
    hosts.push_back(host);
    auto p = std::make_shared<proof::Proof>(host, queue);
    // Not running yet: the client's transport error comes back as text.
    auto early = rt.sync([p] { return p->generate({}, std::nullopt); });
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "no running sidecar for vx.quarn.engine.acestep");

    auto manifest = host->manifest("vx.quarn.engine.acestep", "1.0.0");
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(rt.sync([&] { return host->start(*manifest); }));
    auto clip = rt.sync([p] { return p->generate({}, std::nullopt); });
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->audio, R"("RIFF-clip")");
    EXPECT_EQ(clip->blueprint, "plan");

    // A host without an engine client cannot generate.
    auto bare = make_host();
    auto q = std::make_shared<proof::Proof>(bare, queue);
    EXPECT_EQ(rt.sync([q] { return q->generate({}, std::nullopt); }).error(),
              "the engine client is not available");
}

} // namespace

} // namespace proof_test
