// Every install, removal, rollback and hot swap through the Core host's plug-in store tells the
// host's listeners, so an engine registry subscribed to them never answers from an installed set
// that has changed underneath it.
#include "quarn_engine/registry.hpp"

#include "quarn_engine_test/fakes.hpp"
#include "quarn_host_test/support.hpp"

#include <gtest/gtest.h>

namespace installed_change_test {

namespace {

using namespace quarn_core::host::testing;

class InstalledChange : public HostFixture {
protected:
    std::shared_ptr<quarn_engine::registry::EngineRegistry>
    registry_over(const std::shared_ptr<quarn_core::host::CoreHost>& host) {
        return std::make_shared<quarn_engine::registry::EngineRegistry>(
            host->seams().engine_host, std::make_shared<quarn_engine::testing::FakeFactory>(),
            std::make_shared<quarn_engine::defaults::EngineDefaults>(data() /
                                                                     "engine-defaults.json"),
            rt.executor());
    }
    static std::vector<std::string> engines(const quarn_engine::registry::EngineRegistry& r) {
        std::vector<std::string> out;
        for (const auto& e : r.installed_engines())
            out.push_back(e.plugin_id + "@" + e.version);
        return out;
    }
    void engine_pack(const std::string& version, bool active) {
        PackSpec spec("vx.engine");
        spec.kind = "engine";
        spec.version = version;
        spec.executable = false;
        spec.activate = active;
        install_pack(plugins(), spec);
    }
};

TEST_F(InstalledChange, TheRegistryReadsTheInstalledSetAgainAfterEveryChange) {
    auto host = make_host();
    engine_pack("1.0.0", false);
    engine_pack("1.1.0", true);
    auto registry = registry_over(host);
    std::atomic<int> notices{0};
    // Held weakly, as the queue host holds it: the registry keeps the host's seams.
    host->on_installed_change([weak = std::weak_ptr(registry), &notices] {
        ++notices;
        if (auto r = weak.lock()) r->invalidate_installed();
    });
    EXPECT_EQ(engines(*registry), (std::vector<std::string>{"vx.engine@1.1.0"}));

    queue->mark_runtime_ready();
    auto lifecycle = host->lifecycle(queue);
    ASSERT_TRUE(lifecycle) << lifecycle.error();

    auto rolling = lifecycle->rollback_plugin("vx.engine");
    ASSERT_TRUE(rt.sync([&] { return std::move(rolling); }));
    EXPECT_EQ(engines(*registry), (std::vector<std::string>{"vx.engine@1.0.0"}));

    // The installer makes a version active by writing the pointer through the same store.
    auto store = host->store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->paths().write_pointer("vx.engine", "1.1.0"));
    EXPECT_EQ(engines(*registry), (std::vector<std::string>{"vx.engine@1.1.0"}));

    const int before_swap = notices;
    auto manifest = host->manifest("vx.engine", "1.1.0");
    ASSERT_TRUE(manifest);
    auto swapping = lifecycle->hot_swap(*manifest);
    const auto swapped = rt.sync([&] { return std::move(swapping); });
    // A pack without an executable cannot be swapped in: a failed swap is no change.
    EXPECT_EQ(notices, before_swap + (swapped ? 1 : 0));

    auto removing = lifecycle->remove_plugin("vx.engine");
    ASSERT_TRUE(rt.sync([&] { return std::move(removing); }));
    EXPECT_TRUE(engines(*registry).empty());
    stop_host(host);
}

TEST_F(InstalledChange, ReadsAndRefusedChangesTellNobody) {
    auto host = make_host();
    engine_pack("1.0.0", true);
    std::atomic<int> notices{0};
    host->on_installed_change([&notices] { ++notices; });
    auto store = host->store();
    ASSERT_TRUE(store);
    (void)store->list_installed();
    (void)store->status("vx.engine");
    // Only one version: the rollback is refused and nothing is written.
    EXPECT_FALSE(store->rollback("vx.engine"));
    // An unsafe id is refused before anything is written.
    EXPECT_FALSE(store->paths().write_pointer("../x", "1.0.0"));
    EXPECT_EQ(notices, 0);
    // A store opened later by the same host shares the listeners.
    ASSERT_TRUE(host->store()->remove("vx.engine"));
    EXPECT_EQ(notices, 1);
    stop_host(host);
}

} // namespace

} // namespace installed_change_test
