// The engine sidecars host, the engine registry's host and the engine doctor over a real plug-in
// store with the fake sidecar as packs.
#include "quarn_engine_api_test/support.hpp"
#include "quarn_host_test/support.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/temp_dir.hpp"

#include "quarn_core/host/engine_host.hpp"
#include "quarn_core/host/sidecars.hpp"

#include "quarn_json/codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace engine_test {

namespace {

using namespace quarn_core::host;
using namespace quarn_core::host::testing;
using quarn_contract::generation_queue::QueueDocument;
using quarn_contract::generation_queue::QueueEntry;
using quarn_contract::generation_queue::QueueEntryStatus;
using quarn_sidecar::coordinator::owner::GpuLease;
using quarn_sidecar::coordinator::owner::GpuOwner;

class EngineTest : public HostFixture {
protected:
    // A host on the test machine, with a CUDA card when `nvidia` lists one.
    std::shared_ptr<CoreHost> host_on(std::optional<std::string> nvidia) {
        auto o = options();
        o.services.facts = std::make_shared<quarn_hardware::host_facts::HostFacts>(
            std::make_shared<TestMachine>(), std::make_shared<GraphicsTools>(std::move(nvidia)));
        auto made = CoreHost::create(std::move(o), rt.executor());
        EXPECT_OK(made);
        hosts.push_back(*made);
        return *made;
    }
    std::optional<std::uint32_t> pid_of(const std::shared_ptr<CoreHost>& host,
                                        const std::string& id) {
        auto entry = host->supervisor().get(id);
        if (!entry) return std::nullopt;
        return entry->state()->instance.child.pid();
    }
};

TEST_F(EngineTest, NoEnginePack) {
    install_pack(plugins(), PackSpec("vx.test.proc"));
    auto host = make_host();
    sidecars::HostSidecars s(host);
    EXPECT_FALSE(rt.sync([&] { return s.stop_engine(); }));
    EXPECT_TRUE(rt.sync([&] { return s.start_engine(); }));
    EXPECT_TRUE(s.health_all().empty());
}

TEST_F(EngineTest, StartAndStopActOnTheFirstEnginePack) {
    install_pack(plugins(), PackSpec("vx.b.engine").kind_("engine"));
    install_pack(plugins(), PackSpec("vx.a.engine").kind_("engine"));
    auto host = make_host();
    sidecars::HostSidecars s(host);
    ASSERT_TRUE(rt.sync([&] { return s.start_engine(); }));
    EXPECT_TRUE(host->running("vx.a.engine"));
    EXPECT_FALSE(host->running("vx.b.engine"));
    EXPECT_EQ(s.health_all().size(), 1u);
    EXPECT_EQ(s.active_version("vx.a.engine"), "1.0.0");
    EXPECT_TRUE(rt.sync([&] { return s.stop_engine(); }));
    EXPECT_FALSE(host->running("vx.a.engine"));
    EXPECT_FALSE(rt.sync([&] { return s.stop_engine(); }));
}

TEST_F(EngineTest, RestartActiveSidecars) {
    install_pack(plugins(), PackSpec("vx.a.engine").kind_("engine"));
    install_pack(plugins(), PackSpec("vx.b.proc"));
    install_pack(plugins(), PackSpec("vx.c.v2").kind_("engine").protocol_(2));
    install_pack(plugins(), PackSpec("vx.d.training").kind_("training"));
    install_pack(plugins(), PackSpec("vx.e.noexe").no_executable());
    auto host = make_host();
    sidecars::HostSidecars s(host);
    ASSERT_TRUE(rt.sync([&] { return s.start_engine(); }));
    const auto before = *pid_of(host, "vx.a.engine");
    queue->mark_runtime_ready();

    auto restarted = rt.sync([&] { return s.restart_active_sidecars(queue); });
    ASSERT_TRUE(restarted) << restarted.error();
    const auto after = pid_of(host, "vx.a.engine");
    ASSERT_TRUE(after);
    EXPECT_NE(*after, before);               // replaced
    EXPECT_TRUE(host->running("vx.b.proc")); // started
    EXPECT_FALSE(host->supervisor().get("vx.c.v2"));
    EXPECT_FALSE(host->supervisor().get("vx.d.training"));
    EXPECT_FALSE(host->supervisor().get("vx.e.noexe"));
    EXPECT_EQ(queue->holds, 0); // the lease is given back

    queue->take_running = true;
    auto refused = rt.sync([&] { return s.restart_active_sidecars(queue); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "engine changes are unavailable during an active generation");
}

TEST_F(EngineTest, RetryOnGpuWithoutRecordsTouchesNothing) {
    install_pack(plugins(), PackSpec("vx.a.engine").kind_("engine"));
    auto host = make_host();
    sidecars::HostSidecars s(host);
    ASSERT_TRUE(rt.sync([&] { return s.start_engine(); }));
    const auto pid = pid_of(host, "vx.a.engine");
    queue->mark_runtime_ready();
    ASSERT_TRUE(rt.sync([&] { return s.retry_engines_on_gpu(queue); }));
    EXPECT_EQ(pid_of(host, "vx.a.engine"), pid);
    EXPECT_EQ(log->count("engine GPU fallback cleared by the user"), 0u);
}

TEST_F(EngineTest, ActionsEvidence) {
    auto host = make_host();
    sidecars::HostSidecars s(host);
    EXPECT_FALSE(s.actions_evidence());

    quarn_contract::engine_actions::EngineActionsProbeEvidence e;
    e.ran_at = 1;
    e.engine_id = "vx.a.engine";
    e.output_sec = 14;
    e.media_available = true;
    e.note = "n";
    const auto file = data() / "engine-actions-probe.json";
    std::ofstream(file) << quarn_json::to_text(e);
    const auto clips = data() / "engine-actions-probe";
    fs::create_directories(clips);
    std::ofstream(clips / "source.wav") << "s";
    std::ofstream(clips / "result.wav") << "r";
    auto read = s.actions_evidence();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->engine_id, "vx.a.engine");
    EXPECT_TRUE(read->media_available);

    fs::remove(clips / "result.wav");
    read = s.actions_evidence();
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->media_available);

    auto value = quarn_json::to_value(e);
    value.as_object()["task"] = "cover";
    std::ofstream(file, std::ios::trunc) << quarn_json::to_text(value);
    EXPECT_FALSE(s.actions_evidence());
    value = quarn_json::to_value(e);
    value.as_object().erase("passed");
    std::ofstream(file, std::ios::trunc) << quarn_json::to_text(value);
    EXPECT_FALSE(s.actions_evidence());
    std::ofstream(file, std::ios::trunc) << "not json";
    EXPECT_FALSE(s.actions_evidence());
}

// ---- Engine host ---------------------------------------------------------------------------

TEST_F(EngineTest, EngineHostListsAndReads) {
    install_pack(plugins(), PackSpec("vx.a"));
    fs::create_directories(plugins() / "vx.b" / "1.0.0");
    std::ofstream(plugins() / "vx.b" / "current.txt") << "\n"; // an empty pointer
    auto host = make_host();
    engine_host::HostEngine engines(host);
    auto listed = engines.list_installed();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].active_version, "1.0.0");
    EXPECT_EQ(listed[1].active_version, std::nullopt);
    EXPECT_TRUE(engines.read_installed_manifest("vx.a", "1.0.0"));
    EXPECT_FALSE(engines.read_installed_manifest("vx.b", "1.0.0"));
    auto m = *engines.read_installed_manifest("vx.a", "1.0.0");
    EXPECT_EQ(engines.compute_notice(m), std::nullopt); // never on Linux
    EXPECT_FALSE(engines.sidecar_running("vx.a"));

    auto unsafe = engines.read_signed_descriptor("..", "1.0.0", m);
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error(), "invalid plugin id");
    auto staging = engines.read_signed_descriptor("vx.a", "1.0.0.staging", m);
    ASSERT_FALSE(staging);
    EXPECT_EQ(staging.error(), "invalid plugin version");

    // A newer version's settings: the store cannot be opened now.
    quarn_test::write_file(data() / "storage-location.json", R"({"version":2})");
    auto platform = engines.host_platform();
    EXPECT_EQ(platform.os, "linux");
    EXPECT_EQ(platform.arch, "x64");
    auto no_store = engines.read_signed_descriptor("vx.a", "1.0.0", m);
    ASSERT_FALSE(no_store);
    EXPECT_FALSE(no_store.error().empty());
}

TEST_F(EngineTest, EngineHostReadsSignedDescriptorsOncePerVersion) {
    install_pack(plugins(), PackSpec("vx.two").kind_("engine").protocol_(2));
    const auto file = plugins() / "vx.two" / "1.0.0" / "engine.json";
    const auto text = quarn_engine_api::testing::descriptor_text();
    std::ofstream(file) << text;
    auto host = make_host();
    engine_host::HostEngine engines(host);
    auto m = *engines.read_installed_manifest("vx.two", "1.0.0");
    auto read = engines.read_signed_descriptor("vx.two", "1.0.0", m);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->hash, quarn_storage::hash::sha256_hex(text));
    EXPECT_EQ(read->descriptor.engine_family, "ace-step");
    std::ofstream(file) << "not json";
    auto cached = engines.read_signed_descriptor("vx.two", "1.0.0", m);
    ASSERT_TRUE(cached) << "kept for the life of the host";
    EXPECT_EQ(cached->hash, read->hash);

    install_pack(plugins(), PackSpec("vx.bad").kind_("engine").protocol_(2));
    std::ofstream(plugins() / "vx.bad" / "1.0.0" / "engine.json") << "[]";
    auto bad = engines.read_signed_descriptor("vx.bad", "1.0.0",
                                              *engines.read_installed_manifest("vx.bad", "1.0.0"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "signed engine descriptor rejected: descriptor: expected an object");
}

TEST(IdleUnloadDefault, OnlySecondGenerationEnginesWithoutAValue) {
    quarn_sdk::manifest::PluginManifest m;
    m.executable.emplace();
    m.engine.emplace();
    m.engine->protocol_version = 2;
    EXPECT_EQ(engine_host::with_v2_idle_default(m).executable->idle_unload_minutes, 10);
    m.executable->idle_unload_minutes = 3.5;
    EXPECT_EQ(engine_host::with_v2_idle_default(m).executable->idle_unload_minutes, 3.5);
    m.executable->idle_unload_minutes.reset();
    m.engine->protocol_version = 1;
    EXPECT_EQ(engine_host::with_v2_idle_default(m).executable->idle_unload_minutes, std::nullopt);
    m.engine.reset();
    EXPECT_EQ(engine_host::with_v2_idle_default(m), m);
}

// ---- Doctor --------------------------------------------------------------------------------

QueueEntry entry(QueueEntryStatus status, quarn_json::Value request = quarn_json::Object{}) {
    QueueEntry e;
    e.id = "e";
    e.status = status;
    e.request = std::move(request);
    e.updated_at = 50;
    return e;
}

TEST(EngineDoctorView, Table) {
    using quarn_contract::engine_doctor::EngineDoctorEngine;
    const EngineDoctorEngine loaded{"vx.engine", true, 10.0};
    const EngineDoctorEngine idle{"vx.engine", false, std::nullopt};
    QueueDocument derive_doc;
    derive_doc.paused = true;
    derive_doc.entries = {entry(QueueEntryStatus::Pending),
                          entry(QueueEntryStatus::Running, quarn_json::Object{{"kind", "derive"}}),
                          entry(QueueEntryStatus::Pending)};
    QueueDocument targeted = derive_doc;
    targeted.entries[1].request = quarn_json::Value(quarn_json::Object{});
    targeted.entries[1].started_at = 40;
    targeted.entries[1].target =
        quarn_contract::generation_queue::QueueTarget{"vx.other", "2.0.0", 2, std::nullopt};

    const struct {
        const char* name;
        std::optional<GpuLease> lease;
        std::optional<EngineDoctorEngine> engine;
        std::optional<QueueDocument> snapshot;
        std::string json;
    } cases[] = {
        {"training lease", GpuLease{GpuOwner::training(), 7}, std::nullopt, std::nullopt,
         R"({"gpuOwner":{"kind":"training"},"since":7,"queue":{"pending":0,"running":0,"paused":false}})"},
        {"local model lease", GpuLease{GpuOwner::local_model("m"), 8}, std::nullopt, std::nullopt,
         R"({"gpuOwner":{"kind":"llm","id":"m"},"since":8,"queue":{"pending":0,"running":0,"paused":false}})"},
        {"loaded engine", std::nullopt, loaded, QueueDocument{},
         R"({"gpuOwner":{"kind":"engine","id":"vx.engine"},"engine":{"id":"vx.engine","loaded":true,"idleUnloadMinutes":10.0},"queue":{"pending":0,"running":0,"paused":false}})"},
        {"running derive without target", std::nullopt, idle, derive_doc,
         R"({"gpuOwner":{"kind":"derive","id":"vx.engine"},"since":50,"engine":{"id":"vx.engine","loaded":false},"queue":{"pending":2,"running":1,"paused":true}})"},
        {"running take with target", std::nullopt, idle, targeted,
         R"({"gpuOwner":{"kind":"engine","id":"vx.other"},"since":40,"engine":{"id":"vx.engine","loaded":false},"queue":{"pending":2,"running":1,"paused":true}})"},
        {"running take, no target, no engine", std::nullopt, std::nullopt, derive_doc,
         R"({"queue":{"pending":2,"running":1,"paused":true}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_json::to_text(doctor::build_doctor(c.lease, c.engine, c.snapshot)), c.json)
            << c.name;
}

TEST_F(EngineTest, DoctorWaitsForTheQueueAndReportsTheActiveEngine) {
    install_pack(plugins(), PackSpec("vx.v2").kind_("engine").protocol_(2));
    auto host = host_on("card, 8192\n");
    queue->active_engine = "vx.v2";
    auto doc = boost::asio::co_spawn(
        rt.executor(), [q = queue, host] { return doctor::engine_doctor(q, host); },
        boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return queue->ready_calls.load() == 1; }));
    EXPECT_EQ(doc.wait_for(0ms), std::future_status::timeout);
    queue->mark_runtime_ready();
    auto d = doc.get();
    ASSERT_TRUE(d.engine);
    EXPECT_EQ(d.engine->id, "vx.v2");
    EXPECT_FALSE(d.engine->loaded);
    EXPECT_EQ(d.engine->idle_unload_minutes, 10);
    EXPECT_FALSE(d.gpu_owner);
    EXPECT_FALSE(d.compute_device) << "the machine has a graphics device";

    queue->active_engine = "vx.not.installed";
    EXPECT_FALSE(doctor::engine_facts(*queue, host));
    queue->active_engine.reset();
    EXPECT_FALSE(doctor::engine_facts(*queue, host));
}

} // namespace

namespace {

TEST_F(EngineTest, DoctorChannelAnswersTheReportAsJson) {
    install_pack(plugins(), PackSpec("vx.a.engine").kind_("engine"));
    auto host = host_on("card, 8192\n");
    queue->active_engine = "vx.a.engine";
    queue->mark_runtime_ready();
    auto registry = quarn_core::registry::Registry::create();
    ASSERT_TRUE(doctor::register_engine_doctor(*registry, queue, host));
    quarn_core::registry::CallContext ctx;
    ctx.channel = "engine:doctor";
    auto out = rt.sync([registry, ctx] {
        return registry->dispatch(
            ctx, quarn_core::registry::Args(std::vector<quarn_json::Value>{quarn_json::Value(1)}));
    });
    auto* value = std::get_if<quarn_json::Value>(&out);
    ASSERT_TRUE(value);
    EXPECT_EQ(quarn_json::to_text(*value), R"({"engine":{"id":"vx.a.engine","loaded":false},)"
                                           R"("queue":{"pending":0,"running":0,"paused":false}})");
}

} // namespace

namespace {

// On a machine without a graphics device the slot's holder runs on the processor, and the
// report says so beside the owner.
TEST_F(EngineTest, DoctorSaysWhereTheSlotRunsOnAMachineWithoutAGraphicsDevice) {
    install_pack(plugins(), PackSpec("vx.a.engine").kind_("engine"));
    auto host = host_on(std::nullopt);
    sidecars::HostSidecars s(host);
    ASSERT_TRUE(rt.sync([&] { return s.start_engine(); }));
    queue->active_engine = "vx.a.engine";
    queue->mark_runtime_ready();
    const auto d = rt.sync([q = queue, host] { return doctor::engine_doctor(q, host); });
    EXPECT_EQ(quarn_json::to_text(d),
              R"({"gpuOwner":{"kind":"engine","id":"vx.a.engine"},)"
              R"("engine":{"id":"vx.a.engine","loaded":true},)"
              R"("queue":{"pending":0,"running":0,"paused":false},"computeDevice":"cpu"})");
    EXPECT_EQ(host->facts()->probes(), 1);
    (void)rt.sync([q = queue, host] { return doctor::engine_doctor(q, host); });
    EXPECT_EQ(host->facts()->probes(), 1) << "the machine is probed once";
    EXPECT_EQ(doctor::compute_device(nullptr), std::nullopt) << "no report, no claim";
}

TEST_F(EngineTest, DoctorChannelWithoutAQueueHostReportsNoEngineAndNoWork) {
    install_pack(plugins(), PackSpec("vx.a.engine").kind_("engine"));
    auto host = make_host();
    auto registry = quarn_core::registry::Registry::create();
    ASSERT_TRUE(doctor::register_engine_doctor(*registry, nullptr, host));
    quarn_core::registry::CallContext ctx;
    ctx.channel = "engine:doctor";
    auto out = rt.sync([registry, ctx] {
        return registry->dispatch(ctx,
                                  quarn_core::registry::Args(std::vector<quarn_json::Value>{}));
    });
    auto* value = std::get_if<quarn_json::Value>(&out);
    ASSERT_TRUE(value);
    EXPECT_EQ(quarn_json::to_text(*value), R"({"queue":{"pending":0,"running":0,"paused":false}})");
}

} // namespace

} // namespace engine_test
