// The engine registry over fake drivers and a fake host, with the real defaults document: which
// engines are installed and selected, one driver per pack, and the routing of calls without a
// job.
#include "engine_registry_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace registry_test {
namespace {

TEST_F(Registry, NoEngineInstalledFallsBackToTheFirstGenerationDriver) {
    host_->put("vx.quarn.tools",
               {"1.0.0", manifest("vx.quarn.tools", "1.0.0", PluginKind::Processor, std::nullopt)});
    EXPECT_EQ(registry_->id(), "engine-registry");
    auto info = await(registry_->engine_info());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, "ace");
    EXPECT_EQ(registry_->request_error(quarn_json::Value(nullptr)), "ace refuses");
    auto resolved = await(registry_->resolve_queued_request(request()));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->preset, "ace");
    auto pair = await(registry_->resolve_comparison_pair(request(), {}));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->candidate.preset, "ace");

    EXPECT_EQ(registry_->start_generate(request(), std::nullopt),
              StartResult(std::unexpected("no engine installed — install an engine pack first")));
    EXPECT_TRUE(factory_->ace->blueprints.empty()) << "no driver was asked to start";
    auto target = registry_->current_target();
    ASSERT_TRUE(target);
    EXPECT_FALSE(*target);
    EXPECT_TRUE(registry_->list_engine_summaries().empty());
    EXPECT_EQ(registry_->active_engine_id(), std::nullopt);
    auto selected = registry_->select_engine("x");
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().display(), "x is not an installed engine");
    EXPECT_EQ(defaults_->default_engine_for("music.generate"), std::nullopt);
}

TEST_F(Registry, InstalledEnginesKeepTheHostOrderAndSkipWhatIsNotAnEngine) {
    host_->put("vx.first.one", first_gen("vx.first.one"));
    host_->put("vx.no.version",
               {std::nullopt, manifest("vx.no.version", "1", PluginKind::Engine, 2)});
    host_->put("vx.unreadable", {"1.0.0", std::nullopt});
    host_->put("vx.processor",
               {"1.0.0", manifest("vx.processor", "1.0.0", PluginKind::Processor, 2)});
    host_->put("vx.engine.v1section",
               {"2.0.0", manifest("vx.engine.v1section", "2.0.0", PluginKind::Engine, 1)});
    host_->put("vx.engine.two", second_gen("vx.engine.two", "3.1.0"));
    const auto engines = registry_->installed_engines();
    ASSERT_EQ(engines.size(), 3u);
    EXPECT_EQ(engines[0].plugin_id, "vx.first.one");
    EXPECT_EQ(engines[0].protocol, kFirstGeneration);
    EXPECT_EQ(engines[1].plugin_id, "vx.engine.v1section");
    EXPECT_EQ(engines[1].protocol, kFirstGeneration);
    EXPECT_EQ(engines[2].plugin_id, "vx.engine.two");
    EXPECT_EQ(engines[2].version, "3.1.0");
    EXPECT_EQ(engines[2].protocol, kSecondGeneration);
    EXPECT_EQ(engines[2].manifest->name, "Name of vx.engine.two");
    // First-generation engines, of whatever section, are served by the one first-generation driver.
    EXPECT_EQ(registry_->driver_for(engines[1]), factory_->ace);
}

TEST_F(Registry, SelectionFollowsTheDefaultWhenItIsAnInstalledEngine) {
    host_->put("vx.a", second_gen("vx.a"));
    host_->put("vx.b", second_gen("vx.b"));
    host_->put("vx.tool",
               {"1.0.0", manifest("vx.tool", "1.0.0", PluginKind::Processor, std::nullopt)});
    EXPECT_EQ(registry_->selected_engine()->plugin_id, "vx.a") << "the first installed engine";

    ASSERT_TRUE(defaults_->set_default_engine("music.generate", "vx.gone"));
    EXPECT_EQ(registry_->selected_engine()->plugin_id, "vx.a");
    ASSERT_TRUE(defaults_->set_default_engine("music.generate", "vx.tool"));
    EXPECT_EQ(registry_->selected_engine()->plugin_id, "vx.a");

    ASSERT_TRUE(registry_->select_engine("vx.b"));
    EXPECT_EQ(registry_->selected_engine()->plugin_id, "vx.b");
    EXPECT_EQ(defaults_->default_engine_for("music.generate"), "vx.b");
    EXPECT_EQ(factory_->engine_v2_calls, 0) << "selecting makes no driver";

    auto refused = registry_->select_engine("vx.tool");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EngineRegistryError(EngineRegistryError::NotInstalled{"vx.tool"}));
    EXPECT_EQ(registry_->selected_engine()->plugin_id, "vx.b");
}

TEST_F(Registry, SelectionErrorsOfTheDefaultsDocumentPassThrough) {
    host_->put("vx.a", second_gen("vx.a"));
    // A newer document is never written over.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "engine-defaults.json") << R"({"version": 3, "operations": {}})";
    auto r = registry_->select_engine("vx.a");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().get_if<EngineRegistryError::Defaults>());
    EXPECT_EQ(r.error().display(),
              "engine-defaults.json is from a newer Quarn (version 3); not rewritten");
}

TEST_F(Registry, OneDriverPerSecondGenerationPackForTheRegistrysLife) {
    host_->put("vx.a", second_gen("vx.a", "1.0.0"));
    host_->put("vx.b", second_gen("vx.b"));
    const auto a = registry_->installed_engines()[0];
    const Driver first = registry_->driver_for(a);
    EXPECT_EQ(first, registry_->driver_for(a));
    EXPECT_EQ(factory_->engine_v2_calls, 1);

    // An upgrade keeps the driver made for the earlier version.
    host_->put("vx.a", second_gen("vx.a", "1.1.0"));
    registry_->invalidate_installed();
    const auto upgraded = registry_->installed_engines()[0];
    EXPECT_EQ(upgraded.version, "1.1.0");
    EXPECT_EQ(registry_->driver_for(upgraded), first);

    registry_->driver_for(registry_->installed_engines()[1]);
    const auto all = registry_->all_drivers();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], factory_->ace);
    EXPECT_EQ(all[1], factory_->v2("vx.a"));
    EXPECT_EQ(all[2], factory_->v2("vx.b"));
    EXPECT_EQ(factory_->engine_v2_calls, 2);
}

TEST_F(Registry, ConcurrentFirstUsesOfOnePackMakeOneDriver) {
    host_->put("vx.a", second_gen("vx.a"));
    const auto a = registry_->installed_engines()[0];
    std::vector<std::thread> threads;
    std::vector<Driver> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = registry_->driver_for(a); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(factory_->engine_v2_calls, 1);
    for (const auto& d : seen)
        EXPECT_EQ(d, seen[0]);
}

TEST_F(Registry, CallsWithoutAJobGoToTheSelectedEnginesDriver) {
    host_->put("vx.a", second_gen("vx.a"));
    host_->put("vx.b", first_gen("vx.b"));
    EXPECT_EQ(registry_->request_error(quarn_json::Value(nullptr)), "v2:vx.a refuses");
    auto resolved = await(registry_->resolve_queued_request(request()));
    EXPECT_EQ(resolved->preset, "v2:vx.a");
    ASSERT_TRUE(registry_->select_engine("vx.b"));
    EXPECT_EQ(registry_->request_error(quarn_json::Value(nullptr)), "ace refuses");
    auto again = await(registry_->resolve_queued_request(request()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->preset, "ace");
    // Blind comparisons are the first-generation driver's, whatever is selected.
    ASSERT_TRUE(registry_->select_engine("vx.a"));
    EXPECT_TRUE(registry_->valid_blueprint("ace"));
    GenerateRequest control = request();
    control.preset = "ace";
    EXPECT_TRUE(registry_->is_comparison_control(control));
    EXPECT_EQ(registry_->comparison_recipe_error(request(), request()), "ace compares nothing");
}

TEST_F(Registry, CanonicalRequestRuleAcceptsWhatEitherGenerationAccepts) {
    const quarn_json::Value req(nullptr);
    struct Case {
        std::optional<std::string> first;
        std::optional<std::string> second;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "v2 reason", std::nullopt},
        {"seeds not resolved", std::nullopt, std::nullopt},
        {"seeds not resolved", "v2 reason", "seeds not resolved"},
    };
    for (const auto& c : cases) {
        factory_->ace->canonical_error = c.first;
        factory_->v2_canonical_error = c.second;
        EXPECT_EQ(registry_->canonical_request_error(req), c.expected);
    }
}

} // namespace
} // namespace registry_test
