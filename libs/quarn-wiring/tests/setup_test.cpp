// "setup:reset-to-recommended" over a real Core server: the plug-in store and the engine defaults
// on disk, and the set-up view it answers with.
#include "quarn_core/wiring/register.hpp"
#include "quarn_core/wiring/setup.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_jobs_test/machine_fakes.hpp"
#include "wiring_support.hpp"

#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

namespace setup_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

// What the recommender picks for a machine with 16 GiB and no graphics card.
constexpr const char* kRecommended = "vx.quarn.engine.ralvox-ace";

class SetupChannels : public ::testing::Test {
protected:
    explicit SetupChannels(std::uint64_t memory = 17179869184)
        : host(std::make_shared<quarn_jobs_test::FixedHost>(8, memory)),
          facts(quarn_jobs_test::facts_over(host)) {
        fs::create_directories(data());
    }

    fs::path data() const { return dir.path() / "data"; }
    fs::path plugins() const { return data() / "plugins"; }
    fs::path defaults_file() const { return data() / "engine-defaults.json"; }

    deps::SliceDeps bundle() {
        auto d = deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.0.0", false),
                                         core.bus(), core.rt.executor());
        d.host_facts = facts;
        return d;
    }
    void wire() { ASSERT_TRUE(setup::register_from(core.registry(), bundle())); }
    void install(const std::string& id) {
        quarn_core::host::testing::install_pack(
            plugins(), quarn_core::host::testing::PackSpec(id).kind_("engine"));
    }
    std::optional<std::string> stored_default() const {
        const quarn_engine::defaults::EngineDefaults fresh(defaults_file());
        const auto doc = fresh.read();
        const auto* engines = doc.if_contains("operations");
        if (engines == nullptr) return std::nullopt;
        const auto* chosen = engines->as_object().if_contains("music.generate");
        if (chosen == nullptr) return std::nullopt;
        return std::string(chosen->as_string());
    }

    quarn_test::TempDir dir;
    std::shared_ptr<quarn_jobs_test::FixedHost> host;
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts;
    quarn_wiring_test::CoreServer core;
};

TEST_F(SetupChannels, TheInstalledRecommendationBecomesTheDefault) {
    install(kRecommended);
    install("vx.quarn.engine.other");
    wire();
    const auto view = data_of(core.call("setup:reset-to-recommended"));
    ASSERT_TRUE(view.is_object()) << quarn_json::to_string(view);
    std::vector<std::string> keys;
    for (const auto& m : view.as_object())
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"hardware", "recommendation", "defaultEngine",
                                              "installed"}));
    EXPECT_EQ(view.at("hardware"), Value("No graphics card detected"));
    EXPECT_EQ(view.at("recommendation").at("choice").at("engineId"), Value(kRecommended));
    EXPECT_EQ(view.at("defaultEngine"), Value(kRecommended));
    // In the store's order, by id.
    EXPECT_EQ(view.at("installed"),
              (Value(quarn_json::Array{Value("vx.quarn.engine.other"), Value(kRecommended)})));
    EXPECT_EQ(stored_default(), kRecommended);
}

TEST_F(SetupChannels, ARecommendationThatIsNotInstalledClearsTheDefault) {
    install("vx.quarn.engine.other");
    const quarn_engine::defaults::EngineDefaults defaults(defaults_file());
    ASSERT_TRUE(defaults.set_default_engine("music.generate", "vx.quarn.engine.other"));
    ASSERT_EQ(stored_default(), "vx.quarn.engine.other");
    wire();
    const auto view = data_of(core.call("setup:reset-to-recommended"));
    EXPECT_EQ(view.at("defaultEngine"), Value(nullptr));
    EXPECT_EQ(stored_default(), std::nullopt);
    // The engine registry's own defaults object sees the change.
    EXPECT_EQ(defaults.default_engine_for("music.generate"), std::nullopt);
}

TEST_F(SetupChannels, AnInactivePackIsNotInstalledForTheView) {
    quarn_core::host::testing::install_pack(
        plugins(),
        quarn_core::host::testing::PackSpec("vx.quarn.engine.idle").kind_("engine").inactive());
    wire();
    EXPECT_EQ(data_of(core.call("setup:reset-to-recommended")).at("installed"),
              Value(quarn_json::Array{}));
}

class SmallMachine : public SetupChannels {
protected:
    SmallMachine() : SetupChannels(8589934592) {} // 8 GiB: nothing to recommend
};

TEST_F(SmallMachine, NoRecommendationClearsTheDefault) {
    install(kRecommended);
    const quarn_engine::defaults::EngineDefaults defaults(defaults_file());
    ASSERT_TRUE(defaults.set_default_engine("music.generate", kRecommended));
    wire();
    const auto view = data_of(core.call("setup:reset-to-recommended"));
    EXPECT_EQ(view.at("recommendation").at("choice"), Value(nullptr));
    EXPECT_EQ(view.at("defaultEngine"), Value(nullptr));
    EXPECT_EQ(stored_default(), std::nullopt);
}

TEST_F(SetupChannels, AnUnlistableStoreFailsAndChangesNothing) {
    const quarn_engine::defaults::EngineDefaults defaults(defaults_file());
    ASSERT_TRUE(defaults.set_default_engine("music.generate", "vx.quarn.engine.other"));
    const std::string before = quarn_test::read_file(defaults_file());
    quarn_test::write_file(plugins(), "not a folder");
    wire();
    const auto text = error_of(core.call("setup:reset-to-recommended"));
    EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
    EXPECT_EQ(quarn_test::read_file(defaults_file()), before);
}

TEST_F(SetupChannels, AnUnwritableDefaultsFileFailsWithItsText) {
    install(kRecommended);
    // A newer version's document is never rewritten.
    quarn_test::write_file(defaults_file(), R"({"version":99,"operations":{}})");
    wire();
    EXPECT_EQ(error_of(core.call("setup:reset-to-recommended")),
              "engine-defaults.json is from a newer Quarn (version 99); not rewritten");
    EXPECT_EQ(quarn_test::read_file(defaults_file()), R"({"version":99,"operations":{}})");
}

TEST_F(SetupChannels, TheStepRegistersTheChannelWithoutTheEngineServices) {
    ASSERT_TRUE(register_first_slice(core.registry(), bundle()));
    EXPECT_TRUE(core.registry().handler("setup:reset-to-recommended"));
    install(kRecommended);
    EXPECT_EQ(data_of(core.call("setup:reset-to-recommended")).at("defaultEngine"),
              Value(kRecommended));
}

} // namespace

} // namespace setup_test
