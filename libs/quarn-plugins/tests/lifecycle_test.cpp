// Remove, roll back, hot-swap, restart and GPU retry through a recording double of the Core host.
#include "quarn_plugins/http.hpp"
#include "quarn_plugins/lifecycle.hpp"

#include "quarn_plugins_test/support.hpp"

#include <gtest/gtest.h>

namespace lifecycle_test {

namespace {

using namespace plugin_test;
using quarn_plugins::PluginLifecycle;
using quarn_test::LogCapture;

const std::string kLinux = R"(,"platforms":["linux-x64"])";
const std::string kExecutable = R"(,"executable":{"bin":"bin/run"})";
const std::string kV2 =
    R"(,"engine":{"protocolVersion":2,"descriptorAsset":"d.json","execution":"local-sidecar"})";

class LifecycleTest : public ::testing::Test {
protected:
    LifecycleTest()
        : host_(std::make_shared<RecordingHost>()),
          lifecycle_(
              store_.store(),
              std::make_shared<quarn_plugins::http::HttpAssetFetcher>(
                  quarn_storage::testing::net::test_https_client()),
              std::make_shared<quarn_plugins::model_licenses::ModelLicenseStore>(data_ / "m.json"),
              host_) {}

    void installed(const std::string& id, const std::string& version, const std::string& kind,
                   const std::string& extra = "", bool active = true) {
        store_.install(id, version, manifest_text(id, version, kind, "[]", extra));
        if (active) store_.point(id, version);
    }
    template <class T> T run(boost::asio::awaitable<T> op) {
        return quarn_test::run_awaitable(std::move(op));
    }

    TempDir data_;
    StoreDir store_;
    std::shared_ptr<RecordingHost> host_;
    PluginLifecycle lifecycle_;
    LogCapture log_;
    quarn_log::ScopedSink scoped_{log_.sink()};
};

TEST_F(LifecycleTest, RemoveTakesTheLeaseOfTheActiveKind) {
    installed("vx.skin", "1.0.0", "skin");
    ASSERT_TRUE(run(lifecycle_.remove_plugin("vx.skin")));
    EXPECT_EQ(host_->leases_taken(), 0);
    EXPECT_EQ(host_->calls(), std::vector<std::string>{"sidecar_stop vx.skin"});
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.skin")));

    installed("vx.e", "1.0.0", "engine", kLinux);
    host_->engine_refusal = "engine changes are unavailable during an active generation";
    EXPECT_EQ(run(lifecycle_.remove_plugin("vx.e")).error(),
              "remove failed: engine changes are unavailable during an active generation");
    EXPECT_TRUE(std::filesystem::exists(store_.version("vx.e", "1.0.0")));
    host_->engine_refusal.reset();

    host_->stop_failure = "sidecar would not stop";
    EXPECT_EQ(run(lifecycle_.remove_plugin("vx.e")).error(),
              "remove failed: sidecar would not stop");
    EXPECT_TRUE(std::filesystem::exists(store_.version("vx.e", "1.0.0")))
        << "nothing deleted before the stop";
    host_->stop_failure.reset();
    ASSERT_TRUE(run(lifecycle_.remove_plugin("vx.e")));
    EXPECT_EQ(host_->leases_alive(), 0);

    // No active version (no pointer, or an unreadable manifest): no lease, stop, delete.
    installed("vx.p", "1.0.0", "processor", kLinux, false);
    store_.install("vx.q", "1.0.0", "not json");
    store_.point("vx.q", "1.0.0");
    const int before = host_->leases_taken();
    ASSERT_TRUE(run(lifecycle_.remove_plugin("vx.p")));
    ASSERT_TRUE(run(lifecycle_.remove_plugin("vx.q")));
    EXPECT_EQ(host_->leases_taken(), before);
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.p")));
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.q")));
    EXPECT_EQ(run(lifecycle_.remove_plugin("../x")).error(), "remove failed: invalid plugin id");
}

TEST_F(LifecycleTest, HotSwapChecksTheHostAndPreparesFirstGenerationEngines) {
    auto too_new = manifest(manifest_text("vx.e", "1.0.0", "engine", "[]", kLinux + kExecutable));
    too_new.host_min_version = "5.0.0";
    EXPECT_EQ(run(lifecycle_.hot_swap(too_new)).error().display(),
              "Pack vx.e 1.0.0 requires Quarn 5.0.0 or newer; this host is 1.0.0");
    EXPECT_TRUE(host_->calls().empty());

    host_->adapter_root = [](quarn_sdk::manifest::PluginManifest m)
        -> std::optional<quarn_sdk::manifest::PluginManifest> {
        m.name = "prepared";
        return m;
    };
    ASSERT_TRUE(run(lifecycle_.hot_swap(
        manifest(manifest_text("vx.e", "1.0.0", "engine", "[]", kLinux + kExecutable)))));
    EXPECT_EQ(host_->swapped().back().name, "prepared");
    ASSERT_TRUE(run(lifecycle_.hot_swap(
        manifest(manifest_text("vx.e2", "1.0.0", "engine", "[]", kLinux + kExecutable + kV2)))));
    ASSERT_TRUE(run(lifecycle_.hot_swap(
        manifest(manifest_text("vx.p", "1.0.0", "processor", "[]", kLinux + kExecutable)))));
    EXPECT_EQ(host_->count("with_generation_adapter_root vx.e"), 1u);
    EXPECT_EQ(host_->count("with_generation_adapter_root vx.e2"), 0u);
    EXPECT_EQ(host_->count("with_generation_adapter_root vx.p"), 0u);
    EXPECT_EQ(host_->swapped().back().name, "Pack vx.p");

    host_->adapter_root = nullptr; // no copy: the manifest goes unchanged
    ASSERT_TRUE(run(lifecycle_.hot_swap(
        manifest(manifest_text("vx.e", "1.0.0", "engine", "[]", kLinux + kExecutable)))));
    EXPECT_EQ(host_->swapped().back().name, "Pack vx.e");
    host_->swap_failure = "port in use";
    auto failed = run(lifecycle_.hot_swap(
        manifest(manifest_text("vx.p", "1.0.0", "processor", "[]", kLinux + kExecutable))));
    EXPECT_EQ(failed.error().kind(), quarn_plugins::PluginError::Kind::Host);
    EXPECT_EQ(failed.error().display(), "port in use");
}

TEST_F(LifecycleTest, RetryOnTheGpuSwapsOnlyRunningEnginesThatHadAFallback) {
    installed("vx.a", "1.0.0", "engine", kLinux + kExecutable);
    installed("vx.b", "1.0.0", "engine", kLinux + kExecutable);
    installed("vx.c", "1.0.0", "engine", kLinux + kExecutable);
    host_->gpu_fallbacks = {"vx.b", "vx.c"};
    host_->running = {"vx.b"};
    ASSERT_TRUE(run(lifecycle_.retry_engines_on_gpu()));
    EXPECT_EQ(log_.count("engine GPU fallback cleared by the user"), 2u);
    ASSERT_EQ(host_->swapped().size(), 1u);
    EXPECT_EQ(host_->swapped()[0].id, "vx.b");
    EXPECT_EQ(host_->leases_taken(), 1);
    EXPECT_EQ(host_->leases_alive(), 0);

    host_->engine_refusal = "busy";
    EXPECT_EQ(run(lifecycle_.retry_engines_on_gpu()).error().display(), "busy");
}

TEST_F(LifecycleTest, RestartSwapsEveryActiveSidecarButStoppedEnginesAndTraining) {
    installed("vx.a", "1.0.0", "processor", kLinux + kExecutable);
    installed("vx.b", "1.0.0", "engine", kLinux + kExecutable + kV2); // stopped v2 engine
    installed("vx.c", "1.0.0", "training", kLinux + kExecutable);
    installed("vx.d", "1.0.0", "skin"); // no executable
    installed("vx.e", "1.0.0", "engine", kLinux + kExecutable);
    installed("vx.f", "1.0.0", "engine", kLinux + kExecutable, false); // no active version
    store_.install("vx.g", "1.0.0", "{}");
    store_.point("vx.g", "1.0.0");
    ASSERT_TRUE(run(lifecycle_.restart_active_sidecars()));
    std::vector<std::string> ids;
    for (const auto& m : host_->swapped())
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"vx.a", "vx.e"}));

    // The first failing swap ends the loop.
    host_->swap_failure = "boom";
    EXPECT_EQ(run(lifecycle_.restart_active_sidecars()).error().display(), "boom");
    EXPECT_EQ(host_->count("sidecar_hot_swap vx.e@1.0.0"), 1u);
}

TEST_F(LifecycleTest, RollbackRelaunchesTheActiveVersion) {
    installed("vx.p", "1.0.0", "processor", kLinux); // no executable
    installed("vx.p", "1.1.0", "processor", kLinux + kExecutable);
    auto rolled = run(lifecycle_.rollback_plugin("vx.p"));
    ASSERT_TRUE(rolled) << rolled.error();
    EXPECT_EQ(rolled->active_version, "1.0.0");
    EXPECT_EQ(host_->count("acquire_processor_mutation vx.p"), 1u);
    EXPECT_EQ(host_->count("sidecar_stop vx.p"), 1u) << "the other version has no executable";

    auto forth = run(lifecycle_.rollback_plugin("vx.p"));
    ASSERT_TRUE(forth);
    EXPECT_EQ(forth->active_version, "1.1.0");
    EXPECT_EQ(host_->count("sidecar_hot_swap vx.p@1.1.0"), 1u);
    EXPECT_EQ(host_->leases_alive(), 0);

    installed("vx.one", "1.0.0", "skin");
    EXPECT_EQ(run(lifecycle_.rollback_plugin("vx.one")).error(),
              "rollback failed: no other version to roll back to for vx.one");

    // A stopped second-generation engine stays stopped after the pointer moved.
    installed("vx.e", "1.0.0", "engine", kLinux + kExecutable + kV2);
    installed("vx.e", "2.0.0", "engine", kLinux + kExecutable + kV2);
    ASSERT_TRUE(run(lifecycle_.rollback_plugin("vx.e")));
    EXPECT_EQ(host_->count("sidecar_hot_swap vx.e@1.0.0"), 0u);
    EXPECT_EQ(host_->count("sidecar_stop vx.e"), 0u);
}

TEST_F(LifecycleTest, ActiveManifestAndItsLease) {
    EXPECT_EQ(lifecycle_.active_manifest("vx.none").value(), std::nullopt);
    installed("vx.a", "1.0.0", "skin",
              R"(,"hostMinVersion":"9.0.0")"); // duplicate member: unreadable
    EXPECT_EQ(lifecycle_.active_manifest("vx.a").value(), std::nullopt);
    installed("vx.b", "1.0.0", "engine", kLinux);
    auto m = lifecycle_.active_manifest("vx.b");
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->id, "vx.b");
    auto lease = run(lifecycle_.acquire_for_installed("vx.b"));
    ASSERT_TRUE(lease && *lease);
    EXPECT_EQ(host_->leases_alive(), 1);
    lease->reset();
    EXPECT_EQ(host_->leases_alive(), 0);
    EXPECT_EQ(lifecycle_.active_manifest("a/b").error().display(), "invalid plugin id");
}

} // namespace

} // namespace lifecycle_test
