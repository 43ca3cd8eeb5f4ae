// The Core host with a real plug-in store in a temporary data folder and the fake sidecar
// installed as packs: construction, the secret-store seam, plug-in start (host check, adapter
// root, one process for simultaneous starts, last-used time) and the lifecycle host.
#include "quarn_host_test/support.hpp"

#include "quarn_core/host/lifecycle.hpp"
#include "quarn_core/host/secrets.hpp"

#include "quarn_storage/secrets/memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace core_host_test {

namespace {

using namespace quarn_core::host;
using namespace quarn_core::host::testing;

// The arguments the fake sidecar was started with, as it wrote them.
std::vector<std::string> args_seen(const fs::path& env_out) {
    std::vector<std::string> out;
    const auto seen = read_json(env_out);
    for (const auto& a : seen.at("argv").as_array())
        if (a.is_string()) out.emplace_back(a.as_string());
    return out;
}

class CoreHostTest : public HostFixture {
protected:
    std::expected<void, std::string> start(const std::shared_ptr<CoreHost>& host,
                                           const std::string& id) {
        auto m = host->manifest(id, "1.0.0");
        EXPECT_TRUE(m) << id;
        return rt.sync([&] { return host->start(*m); });
    }
    std::optional<std::uint32_t> pid_of(const std::shared_ptr<CoreHost>& host,
                                        const std::string& id) {
        auto entry = host->supervisor().get(id);
        if (!entry) return std::nullopt;
        return entry->state()->instance.child.pid();
    }
    bool last_used(const std::string& id) {
        auto v = read_json(plugins() / "last-used.json");
        return v.is_object() && v.as_object().contains(id);
    }
};

TEST_F(CoreHostTest, UnreadableDataLocationFailsConstruction) {
    // The settings file is a newer version's: this one cannot take it, so the heavy-data root is
    // unknown.
    quarn_test::write_file(data() / "storage-location.json", R"({"version":2})");
    auto made = CoreHost::create(options(), rt.executor());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().display().starts_with("the engine host could not be built: "))
        << made.error().display();
    EXPECT_GT(made.error().display().size(),
              std::string("the engine host could not be built: ").size());
}

TEST_F(CoreHostTest, ConstructionTouchesNoFileAndLeavesSlotsEmpty) {
    auto host = make_host();
    EXPECT_EQ(host->heavy_root(), data());
    EXPECT_FALSE(host->processors->is_set());
    EXPECT_FALSE(host->stems->is_set());
    EXPECT_FALSE(host->training->is_set());
    EXPECT_FALSE(host->compute_store()->made()); // the machine probe has not run
    EXPECT_FALSE(fs::exists(data() / "logs"));
    EXPECT_FALSE(fs::exists(data() / "engine-compute.json"));
    EXPECT_FALSE(fs::exists(plugins()));
}

TEST_F(CoreHostTest, ComputeStoreIsMadeOnFirstUse) {
    auto host = make_host();
    auto& store = *host->compute_store();
    EXPECT_FALSE(store.made());
    EXPECT_EQ(store.get("vx.e", "1.0.0"), std::nullopt);
    EXPECT_TRUE(store.made());
    const quarn_sidecar::gpu_fallback::ComputeRecord cpu{
        quarn_sidecar::gpu_fallback::ComputeMode::Cpu, "2026-01-02T03:04:05.000Z", std::nullopt};
    ASSERT_TRUE(store.set("vx.e", "1.0.0", cpu));
    EXPECT_TRUE(fs::exists(data() / "engine-compute.json"));
    EXPECT_EQ(store.get("vx.e", "1.0.0"), cpu);
}

TEST(HostOptionsBuilders, ReplaceWhatIsGiven) {
    auto memory = std::make_shared<quarn_storage::secrets::MemorySecretStore>();
    auto o = options::HostOptions{}
                 .with_node_runtime(fs::path("/usr/bin/node"))
                 .with_node_runtime(std::nullopt)
                 .with_secrets(memory);
    EXPECT_EQ(o.node_runtime, fs::path("/usr/bin/node")); // nothing clears it
    EXPECT_EQ(o.secrets, memory);
    EXPECT_GE(options::logical_thread_cap(), 1u);
}

TEST(PerfThreadCap, StoredProfileOnThisMachine) {
    TempDir dir;
    const auto file = dir.path() / "perf-settings.json";
    struct Case {
        const char* doc; // nullptr: no file
        std::uint64_t cores;
        std::uint32_t threads;
    };
    const Case cases[] = {
        {nullptr, 8, 6},                    // balanced
        {nullptr, 0, 1},                    // 0 cores taken as 1
        {"not json", 4, 2},                 // unreadable: balanced
        {R"({"profile":"turbo"})", 16, 14}, // unknown profile: balanced
        {R"({"profile":"safe"})", 8, 2},    // 8 / 3 = 2 < 3: 2
        {R"({"profile":"safe"})", 9, 3},
        {R"({"profile":"safe"})", 16, 5},
        {R"({"profile":"safe"})", 2, 1}, // never above balanced
        {R"({"profile":"max"})", 12, 12},
        {R"({"profile":"custom","customThreads":3})", 8, 3},
        {R"({"profile":"custom","customThreads":0})", 8, 1},
        {R"({"profile":"custom","customThreads":64})", 8, 8},
        {R"({"profile":"custom","customThreads":2.5})", 8, 1}, // not integral: 0, taken as 1
        {R"({"profile":"custom","customThreads":-4})", 8, 1},
        {R"({"profile":"custom"})", 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc ? c.doc : "(no file)");
        fs::remove(file);
        if (c.doc) std::ofstream(file) << c.doc;
        EXPECT_EQ(machine::perf_thread_cap(file, c.cores), c.threads) << c.cores;
    }
}

TEST(SetOnceSlot, FirstValueStays) {
    slots::SetOnce<int> slot;
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_TRUE(slot.offer(std::make_shared<int>(1)));
    EXPECT_FALSE(slot.offer(std::make_shared<int>(2)));
    EXPECT_EQ(*slot.get(), 1);
}

TEST(HostSecrets, WithoutAStoreEveryCallFails) {
    auto none = secrets::Secrets::storage(nullptr);
    EXPECT_FALSE(none->available());
    auto got = none->get("vexlo.x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "secret storage is unavailable: no secret store was injected");
    EXPECT_FALSE(none->set("a", "b"));
    EXPECT_FALSE(none->remove("a"));

    auto memory = std::make_shared<quarn_storage::secrets::MemorySecretStore>();
    auto some = secrets::Secrets::storage(memory);
    EXPECT_TRUE(some->available());
    ASSERT_TRUE(some->set("a", "b"));
    EXPECT_EQ(*memory->get("a"), std::optional<std::string>("b"));
    EXPECT_EQ(*some->get("a"), std::optional<std::string>("b"));
    ASSERT_TRUE(some->remove("a"));
    EXPECT_EQ(*some->get("a"), std::nullopt);
}

TEST_F(CoreHostTest, StartLaunchesOnceAndRecordsTheStart) {
    install_pack(plugins(), PackSpec("vx.test.proc"));
    auto host = make_host();
    ASSERT_TRUE(start(host, "vx.test.proc"));
    EXPECT_TRUE(host->running("vx.test.proc"));
    EXPECT_TRUE(last_used("vx.test.proc"));
    const auto pid = pid_of(host, "vx.test.proc");
    ASSERT_TRUE(start(host, "vx.test.proc"));
    EXPECT_EQ(pid_of(host, "vx.test.proc"), pid);
    EXPECT_EQ(log->count("sidecar started"), 1u);
    EXPECT_FALSE(host->running("vx.never.seen"));
}

TEST_F(CoreHostTest, SimultaneousStartsLaunchOneProcess) {
    // The sidecar is slow to listen, so both starts would pass the supervisor's check.
    install_pack(plugins(),
                 PackSpec("vx.test.slow").args_(std::vector<std::string>{"--listen-delay", "300"}));
    auto host = make_host();
    auto m = *host->manifest("vx.test.slow", "1.0.0");
    auto one = boost::asio::co_spawn(
        rt.executor(), [host, m] { return host->start(m); }, boost::asio::use_future);
    auto two = boost::asio::co_spawn(
        rt.executor(), [host, m] { return host->start(m); }, boost::asio::use_future);
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(two.get());
    EXPECT_EQ(log->count("sidecar started"), 1u);
    EXPECT_TRUE(host->running("vx.test.slow"));
}

TEST_F(CoreHostTest, StartRefusals) {
    install_pack(plugins(), PackSpec("vx.test.newer").kind_("engine").host_min_("9.0.0"));
    install_pack(plugins(), PackSpec("vx.test.nothing").no_executable());
    install_pack(plugins(), PackSpec("vx.test.proc"));
    auto host = make_host();

    // A pack for a newer host: refused before any file work (no adapter root).
    auto newer = host->store()->read_installed_manifest_unchecked("vx.test.newer", "1.0.0");
    ASSERT_TRUE(newer);
    auto refused = rt.sync([&] { return host->start(*newer); });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("requires Quarn 9.0.0 or newer"), std::string::npos)
        << refused.error();
    EXPECT_FALSE(fs::exists(data() / "adapters" / "engine-root"));
    EXPECT_FALSE(last_used("vx.test.newer"));

    // Without an executable: success, nothing launched, the start recorded.
    ASSERT_TRUE(start(host, "vx.test.nothing"));
    EXPECT_FALSE(host->supervisor().get("vx.test.nothing"));
    EXPECT_TRUE(last_used("vx.test.nothing"));

    // While an update installs: the supervisor's refusal, no last-used time.
    host->supervisor().set_installing(true);
    auto installing = start(host, "vx.test.proc");
    ASSERT_FALSE(installing);
    EXPECT_EQ(installing.error(), "sidecars are stopped while an update installs");
    EXPECT_FALSE(last_used("vx.test.proc"));
    host->supervisor().set_installing(false);
}

TEST_F(CoreHostTest, SidecarsGetTheStoredThreadCap) {
    if (std::getenv("OMP_NUM_THREADS")) GTEST_SKIP() << "OMP_NUM_THREADS is set for this run";
    const auto env_out = dir / "proc-env.json";
    install_pack(
        plugins(),
        PackSpec("vx.test.proc").args_(std::vector<std::string>{"--env-out", env_out.string()}));
    fs::create_directories(data());
    std::ofstream(data() / "perf-settings.json") << R"({"profile":"custom","customThreads":1})";
    auto host = make_host();
    ASSERT_TRUE(start(host, "vx.test.proc"));
    ASSERT_TRUE(eventually([&] { return fs::exists(env_out); }));
    EXPECT_EQ(read_json(env_out).at("env").at("OMP_NUM_THREADS"), "1");
}

TEST_F(CoreHostTest, FirstGenerationEngineGetsTheAdapterRoot) {
    const auto env_out = dir / "engine-env.json";
    install_pack(plugins(), PackSpec("vx.test.engine")
                                .kind_("engine")
                                .args_(std::vector<std::string>{"--env-out", env_out.string()}));
    const auto engine_root = data() / "adapters" / "engine-root";
    fs::create_directories(engine_root);
    std::ofstream(engine_root / "stale.safetensors") << "old";
    auto host = make_host();
    ASSERT_TRUE(start(host, "vx.test.engine"));
    ASSERT_TRUE(eventually([&] { return fs::exists(env_out); }));
    const auto argv = args_seen(env_out);
    auto flag = std::find(argv.begin(), argv.end(), "--adapters");
    ASSERT_NE(flag, argv.end());
    ASSERT_NE(flag + 1, argv.end());
    EXPECT_EQ(*(flag + 1), engine_root.string());
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--adapters"), 1);
    // No adapters imported: the folder exists and is emptied.
    EXPECT_TRUE(fs::is_empty(engine_root));
}

TEST_F(CoreHostTest, CorruptAdapterLibraryStartsTheEngineWithoutTheFlag) {
    const auto env_out = dir / "engine-env.json";
    install_pack(plugins(), PackSpec("vx.test.engine")
                                .kind_("engine")
                                .args_(std::vector<std::string>{"--env-out", env_out.string()}));
    fs::create_directories(data() / "adapters");
    std::ofstream(data() / "adapters" / "library.json") << "{broken";
    auto host = make_host();
    ASSERT_TRUE(start(host, "vx.test.engine"));
    ASSERT_TRUE(eventually([&] { return fs::exists(env_out); }));
    const auto argv = args_seen(env_out);
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--adapters"), argv.end());
    EXPECT_FALSE(argv.empty());
    EXPECT_FALSE(fs::exists(data() / "adapters" / "engine-root"));

    // The lifecycle slot reports nothing usable and the store launches the manifest as it is.
    lifecycle::HostLifecycle lc(host, queue);
    auto m = *host->manifest("vx.test.engine", "1.0.0");
    auto prepared = rt.sync([&] { return lc.with_generation_adapter_root(m); });
    EXPECT_FALSE(prepared);
    EXPECT_EQ(log->count("engine adapter root could not be prepared"), 1u);
}

TEST_F(CoreHostTest, SecondGenerationEngineGetsNoAdapterRoot) {
    install_pack(plugins(), PackSpec("vx.test.v2").kind_("engine").protocol_(2));
    auto host = make_host();
    auto m = *host->manifest("vx.test.v2", "1.0.0");
    auto launch = rt.sync([&] { return host->engine_launch_manifest(m); });
    ASSERT_TRUE(launch);
    EXPECT_EQ(*launch, m);
    EXPECT_FALSE(fs::exists(data() / "adapters"));
}

TEST_F(CoreHostTest, ListingAndActiveManifests) {
    install_pack(plugins(), PackSpec("vx.b"));
    install_pack(plugins(), PackSpec("vx.a").inactive());
    install_pack(plugins(), PackSpec("vx.c").host_min_("9.0.0"));
    auto host = make_host();
    auto listed = host->installed();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "vx.a");
    auto active = host->active_manifests();
    ASSERT_EQ(active.size(), 1u); // vx.a has no active version, vx.c needs a newer host
    EXPECT_EQ(active[0].id, "vx.b");
    EXPECT_EQ(host->active_version("vx.b"), "1.0.0");
    EXPECT_EQ(host->active_version("vx.a"), std::nullopt);
    EXPECT_EQ(host->manifest("vx.c", "1.0.0"), std::nullopt);
}

TEST_F(CoreHostTest, TheStartRemovesWhatAKilledInstallLeftInThePluginStore) {
    install_pack(plugins(), PackSpec("vx.b"));
    quarn_test::write_file(plugins() / "vx.b" / "2.0.0.staging" / "data" / "x.bin.part", "partial");
    quarn_test::write_file(
        plugins() / "vx.b" / "current.txt.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp", "2.0.0\n");
    auto host = make_host();
    EXPECT_FALSE(fs::exists(plugins() / "vx.b" / "2.0.0.staging"));
    EXPECT_FALSE(
        fs::exists(plugins() / "vx.b" / "current.txt.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp"));
    EXPECT_EQ(host->active_version("vx.b"), "1.0.0");
}

TEST_F(CoreHostTest, LastUsedWithoutAStoreIsLoggedNotFailed) {
    auto host = make_host();
    // From now on a newer version's settings, which this one cannot take.
    quarn_test::write_file(data() / "storage-location.json", R"({"version":2})");
    host->note_started("vx.gone");
    const auto warned = log->with_message("no plugin store for last-used time");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields.at("id").as_string(), "vx.gone");
    EXPECT_TRUE(host->installed().empty());
    EXPECT_EQ(log->count("installed plugins could not be listed"), 1u);
}

// ---- Lifecycle host ------------------------------------------------------------------------

TEST_F(CoreHostTest, LifecycleSidecarSlots) {
    install_pack(plugins(), PackSpec("vx.test.proc"));
    auto host = make_host();
    lifecycle::HostLifecycle lc(host, queue);
    auto m = *host->manifest("vx.test.proc", "1.0.0");
    ASSERT_TRUE(rt.sync([&] { return lc.sidecar_start(m); }));
    EXPECT_TRUE(lc.sidecar_running("vx.test.proc"));
    EXPECT_TRUE(last_used("vx.test.proc"));
    const auto before = pid_of(host, "vx.test.proc");

    ASSERT_TRUE(rt.sync([&] { return lc.sidecar_hot_swap(m); }));
    const auto after = pid_of(host, "vx.test.proc");
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    EXPECT_TRUE(eventually([&] { return process_gone(*before); }));

    ASSERT_TRUE(rt.sync([&] { return lc.sidecar_stop("vx.test.proc"); }));
    EXPECT_FALSE(lc.sidecar_running("vx.test.proc"));
    EXPECT_TRUE(eventually([&] { return process_gone(*after); }));
    ASSERT_TRUE(rt.sync([&] { return lc.sidecar_stop("vx.not.held"); }));
    EXPECT_FALSE(lc.forget_gpu_fallback(m)); // no record on this host
}

TEST_F(CoreHostTest, EngineMutationWaitsForReadinessAndRefusesDuringATake) {
    auto host = make_host();
    auto lc = std::make_shared<lifecycle::HostLifecycle>(host, queue);
    auto pending = boost::asio::co_spawn(
        rt.executor(), [lc] { return lc->acquire_engine_mutation(); }, boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return queue->ready_calls.load() == 1; }));
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout); // waits for the boot
    queue->mark_runtime_ready();
    auto lease = pending.get();
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(queue->holds, 1);
    lease->reset();
    EXPECT_EQ(queue->holds, 0);

    queue->take_running = true;
    auto refused = rt.sync([&] { return lc->acquire_engine_mutation(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "engine changes are unavailable during an active generation");
}

TEST_F(CoreHostTest, ProcessorMutation) {
    auto host = make_host();
    auto lc = std::make_shared<lifecycle::HostLifecycle>(host, queue);
    host->stems->offer(stems);

    // No processor host yet: refused, and the stem mark is gone again.
    auto refused = rt.sync([&] { return lc->acquire_processor_mutation("vx.p"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "processor host is not initialized");
    EXPECT_TRUE(stems->marked.empty());

    // With both: waits for the stem job on the pack, cancels the running processor job.
    host->processors->offer(processors);
    processors->running_job = "job-7";
    stems->busy_polls = 3;
    auto lease = rt.sync([&] { return lc->acquire_processor_mutation("vx.p"); });
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(stems->busy_polls, 0);
    EXPECT_EQ(calls->count("processors.cancel vx.p job-7"), 1u);
    EXPECT_EQ(processors->marked, std::vector<std::string>{"vx.p"});
    EXPECT_EQ(stems->marked, std::vector<std::string>{"vx.p"});
    lease->reset();
    EXPECT_TRUE(processors->marked.empty());
    EXPECT_TRUE(stems->marked.empty());
}

TEST_F(CoreHostTest, ProcessorMutationGivesUpOnAStemJobThatNeverEnds) {
    auto clock = std::make_shared<quarn_sidecar::timing::JumpClock>();
    auto o = options();
    o.timing = clock;
    auto host = *CoreHost::create(std::move(o), rt.executor());
    hosts.push_back(host);
    host->stems->offer(stems);
    host->processors->offer(processors);
    stems->busy_polls = 1 << 30;
    auto lc = std::make_shared<lifecycle::HostLifecycle>(host, queue);
    auto pending = boost::asio::co_spawn(
        rt.executor(), [lc] { return lc->acquire_processor_mutation("vx.p"); },
        boost::asio::use_future);
    while (pending.wait_for(5ms) != std::future_status::ready)
        clock->advance(10s);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the stem job on vx.p did not end in time");
    EXPECT_TRUE(stems->marked.empty());
}

} // namespace

} // namespace core_host_test
