// "plugins:health" over the supervisor of a real Core host whose packs run the fake sidecar, and
// "processors:settings" before and after the processor host is set, over a real Core server.
#include "quarn_core/wiring/plugins.hpp"
#include "quarn_core/wiring/processors.hpp"

#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/sidecars.hpp"

#include "quarn_processors/builtin/catalog.hpp"

#include "quarn_host_test/support.hpp"
#include "wiring_support.hpp"

#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

namespace plugin_health_processors_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

std::vector<std::string> keys_of(const Value& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.as_object())
        out.emplace_back(key);
    return out;
}

class HealthAndSettings : public quarn_core::host::testing::HostFixture {
protected:
    deps::SliceDeps bundle() {
        return deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.0.0", true),
                                       quarn_core::events::EventBus(), rt.executor());
    }
    std::expected<void, std::string> start(const std::shared_ptr<quarn_core::host::CoreHost>& host,
                                           const std::string& id) {
        auto m = host->manifest(id, "1.0.0");
        EXPECT_TRUE(m) << id;
        return rt.sync([&] { return host->start(*m); });
    }
    // A processor pack that the processor views list: an executable for this platform, a known
    // capability and the evaluation record such packs must carry.
    void install_processor(const std::string& id) {
        const fs::path dir = plugins() / id / "2.0.0";
        fs::create_directories(dir);
        quarn_test::write_file(
            dir / "manifest.json",
            R"({"id":")" + id +
                R"(","name":"Beat finder","version":"2.0.0","kind":"processor","hostMinVersion":"0.1.0",)"
                R"("platforms":["linux"],"capabilities":["bpm-detect"],"assets":[],"executable":{"bin":"bin/run"},)"
                R"("evaluation":{"status":"commercial-candidate","distribution":"public-catalog",)"
                R"("codeLicense":"MIT","dependencyLicenses":[],"termsUrl":"https://example.com/t",)"
                R"("noticePath":"NOTICE.txt","upstreamRevision":"r1","acknowledgement":"Read."},)"
                R"("license":"MIT","author":{"name":"A"}})");
        quarn_test::write_file(plugins() / id / "current.txt", "2.0.0\n");
    }
};

TEST_F(HealthAndSettings, HealthListsEverySupervisedSidecarByIdAndNeedsTheEngines) {
    {
        quarn_wiring_test::CoreServer without;
        ASSERT_TRUE(plugins::register_from(without.registry(), bundle()));
        EXPECT_EQ(error_of(without.call("plugins:health")),
                  quarn_wiring_test::unknown("plugins:health"));
    }
    install_pack(plugins(), quarn_core::host::testing::PackSpec("vx.zeta"));
    install_pack(plugins(), quarn_core::host::testing::PackSpec("vx.alpha"));
    auto host = make_host();
    quarn_wiring_test::CoreServer core;
    ASSERT_TRUE(plugins::register_health(
        core.registry(), std::make_shared<quarn_core::host::sidecars::HostSidecars>(host)));
    EXPECT_EQ(data_of(core.call("plugins:health")), Value(quarn_json::Object{}));

    ASSERT_TRUE(start(host, "vx.zeta"));
    ASSERT_TRUE(start(host, "vx.alpha"));
    const Value health = data_of(core.call("plugins:health", R"(["ignored"])"));
    for (const auto& [id, record] : health.as_object()) {
        EXPECT_EQ(record.at("running"), Value(true)) << id;
        EXPECT_EQ(record.at("breakerOpen"), Value(false)) << id;
        EXPECT_GT(record.at("port").to_number<std::uint64_t>(), 0u) << id;
        EXPECT_EQ(record.at("port").to_number<std::uint64_t>(),
                  host->supervisor().get(id)->state()->instance.port)
            << id;
    }
    EXPECT_EQ(keys_of(health), (std::vector<std::string>{"vx.alpha", "vx.zeta"}));
    // A stopped sidecar leaves the supervisor's table.
    rt.sync([&] { return host->supervisor().stop("vx.zeta"); });
    EXPECT_EQ(keys_of(data_of(core.call("plugins:health"))),
              (std::vector<std::string>{"vx.alpha"}));
    stop_host(host);
}

TEST_F(HealthAndSettings, HealthShowsAPackTheBootSkippedAsNotRunningAndWhy) {
    install_pack(plugins(), quarn_core::host::testing::PackSpec("vx.alpha"));
    install_pack(plugins(),
                 quarn_core::host::testing::PackSpec("vx.beta").kind_("engine").host_min_("9.0.0"));
    install_pack(plugins(), quarn_core::host::testing::PackSpec("vx.gamma"));
    auto host = make_host();
    quarn_wiring_test::CoreServer core;
    ASSERT_TRUE(plugins::register_health(
        core.registry(), std::make_shared<quarn_core::host::sidecars::HostSidecars>(host)));
    ASSERT_TRUE(rt.sync([&] { return host->start_installed_sidecars(nullptr); }));

    const Value health = data_of(core.call("plugins:health"));
    EXPECT_EQ(keys_of(health), (std::vector<std::string>{"vx.alpha", "vx.beta", "vx.gamma"}));
    EXPECT_EQ(health.at("vx.alpha").at("running"), Value(true));
    EXPECT_EQ(health.at("vx.gamma").at("running"), Value(true));
    EXPECT_EQ(
        health.at("vx.beta"),
        *quarn_json::parse(R"({"running":false,"port":0,"version":"1.0.0",)"
                           R"("breakerOpen":false,"kind":"engine","skipped":)"
                           R"("Pack 1.0.0 requires Quarn 9.0.0 or newer; this host is 1.0.0"})"));
    EXPECT_EQ(
        keys_of(health.at("vx.beta")),
        (std::vector<std::string>{"running", "port", "version", "breakerOpen", "kind", "skipped"}));
    // A running sidecar's record has the four health members only.
    EXPECT_EQ(keys_of(health.at("vx.alpha")),
              (std::vector<std::string>{"running", "port", "version", "breakerOpen"}));

    // Once the skipped version is no longer the active one, the skip is not reported.
    fs::remove(plugins() / "vx.beta" / "current.txt");
    EXPECT_EQ(keys_of(data_of(core.call("plugins:health"))),
              (std::vector<std::string>{"vx.alpha", "vx.gamma"}));
    stop_host(host);
}

TEST_F(HealthAndSettings, SettingsListInstalledAndBuiltInProvidersUntilTheHostAnswers) {
    {
        quarn_wiring_test::CoreServer without;
        ASSERT_TRUE(processors::register_from(without.registry(), bundle()));
        EXPECT_EQ(error_of(without.call("processors:settings")),
                  quarn_wiring_test::unknown("processors:settings"));
    }
    install_processor("vx.beats");
    // A processor pack without a known capability and a skin are not providers.
    install_pack(plugins(), quarn_core::host::testing::PackSpec("vx.proc.none"));
    install_pack(plugins(), quarn_core::host::testing::PackSpec("vx.skin").kind_("skin"));
    auto runtime = make_runtime();
    quarn_wiring_test::CoreServer core;
    ASSERT_TRUE(processors::register_from(core.registry(), bundle().with_engines(*runtime)));

    const Value before = data_of(core.call("processors:settings"));
    EXPECT_EQ(before.at("defaults"), Value(quarn_json::Object{}));
    EXPECT_EQ(before.at("acknowledgements"), Value(quarn_json::Object{}));
    const auto& providers = before.at("providers").as_array();
    // The installed pack first, then the four built-in detectors in their catalogue order.
    const auto& builtins = quarn_processors::builtin::catalog::builtin_processors();
    ASSERT_EQ(providers.size(), 1 + builtins.size());
    ASSERT_EQ(builtins.size(), 4u);
    EXPECT_EQ(providers[0].at("id"), Value("vx.beats"));
    EXPECT_EQ(providers[0].at("runtime"), Value("native-sidecar"));
    EXPECT_EQ(providers[0].at("capabilities"), Value(quarn_json::Array{Value("bpm-detect")}));
    for (std::size_t i = 0; i < builtins.size(); ++i) {
        EXPECT_EQ(providers[i + 1].at("id"), Value(builtins[i].id)) << i;
        EXPECT_EQ(providers[i + 1].at("runtime"), Value("built-in")) << i;
    }

    // Once the boot has set the processor host, its settings are the answer, and its failures
    // the error.
    quarn_contract::processors::ProcessorSettings stored;
    stored.defaults[quarn_contract::sdk_types::ProcessorAnalysisCapability::BpmDetect] =
        "vx.quarn.builtin.dsp";
    processors->stored_settings = stored;
    ASSERT_TRUE(runtime->host()->processors->offer(processors));
    EXPECT_EQ(data_of(core.call("processors:settings")), quarn_json::to_value(stored));
    processors->broken = true;
    EXPECT_EQ(error_of(core.call("processors:settings")), "processor store was not loaded");
}

TEST_F(HealthAndSettings, SettingsBeforeTheHostReplyTheStorageErrorWhenThePacksCannotBeFound) {
    auto runtime = make_runtime();
    quarn_wiring_test::CoreServer core;
    ASSERT_TRUE(processors::register_from(core.registry(), bundle().with_engines(*runtime)));
    // The location settings become a newer version's after the start: the plug-ins folder is
    // unknown.
    quarn_test::write_file(data() / "storage-location.json", R"({"version":2})");
    const std::string error = error_of(core.call("processors:settings"));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(
        error,
        quarn_storage::storage::Storage::from_env(data()).heavy_data_root().error().display());
}

} // namespace

} // namespace plugin_health_processors_test
