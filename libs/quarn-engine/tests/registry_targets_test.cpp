// The engine registry's targets and what it tells: the queued-target checks, queued takes on
// their own engine, the current target, engine info and its compute notice, summaries and
// surfaces, and the installed packs read once until invalidated.
#include "engine_registry_support.hpp"

#include <gtest/gtest.h>

namespace registry_test {
namespace {

TEST_F(Registry, QueuedTargetChecks) {
    host_->put("vx.a", second_gen("vx.a", "1.1.0", std::string(64, 'b')));
    host_->put("vx.one", first_gen("vx.one", "2.0.0"));
    host_->put("vx.broken", {"1.0.0", manifest("vx.broken", "1.0.0", PluginKind::Engine, 2),
                             std::unexpected("signed engine descriptor rejected: descriptor: "
                                             "expected an object")});
    const std::string hash_b(64, 'b');
    struct Case {
        const char* name;
        QueueTarget target;
        std::string error;
    } cases[] = {
        {"uninstalled",
         {"vx.gone", "1.0.0", 2, hash_b},
         "the engine this take was queued for (vx.gone) is no longer installed — remove the take "
         "and queue it again"},
        {"upgraded",
         {"vx.a", "1.0.0", 2, hash_b},
         "the engine changed after this take was queued (vx.a 1.0.0 is now 1.1.0) — remove the "
         "take and queue it again"},
        {"other generation",
         {"vx.one", "2.0.0", 2, hash_b},
         "the engine changed after this take was queued (vx.one 2.0.0 is now 2.0.0) — remove the "
         "take and queue it again"},
        {"no descriptor hash",
         {"vx.a", "1.1.0", 2, std::nullopt},
         "the engine's signed capabilities changed after this take was queued — remove the take "
         "and queue it again"},
        {"other descriptor hash",
         {"vx.a", "1.1.0", 2, std::string(64, 'c')},
         "the engine's signed capabilities changed after this take was queued — remove the take "
         "and queue it again"},
        {"unreadable descriptor",
         {"vx.broken", "1.0.0", 2, hash_b},
         "signed engine descriptor rejected: descriptor: expected an object"},
    };
    for (const auto& c : cases) {
        auto r = registry_->start_generate_for(request(), std::nullopt, c.target);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), EngineProviderError::msg(c.error)) << c.name;
    }
    EXPECT_TRUE(factory_->made().empty()) << "no driver was made or asked";
    EXPECT_TRUE(factory_->ace->blueprints.empty());
    EXPECT_EQ(registry_->active_job(), std::nullopt);
}

TEST_F(Registry, QueuedTakesRunOnTheirOwnEngineWhateverIsSelected) {
    host_->put("vx.a", second_gen("vx.a", "1.1.0", std::string(64, 'b')));
    host_->put("vx.one", first_gen("vx.one", "2.0.0"));
    ASSERT_TRUE(registry_->select_engine("vx.one"));
    const std::string v2_job = start(QueueTarget{"vx.a", "1.1.0", 2, std::string(64, 'b')});
    EXPECT_EQ(v2_job, "v2:vx.a-1");
    EXPECT_EQ(registry_->active_job(), (ActiveJob{v2_job, "vx.a"}));
    const std::string v1_job = start(QueueTarget{"vx.one", "2.0.0", 1, std::nullopt});
    EXPECT_EQ(v1_job, "ace-1");
    EXPECT_EQ(registry_->active_job(), (ActiveJob{v1_job, "vx.one"}));
}

TEST_F(Registry, CurrentTargetOfTheSelectedEngine) {
    host_->put("vx.one", first_gen("vx.one", "2.0.0"));
    host_->put("vx.a", second_gen("vx.a", "1.1.0", std::string(64, 'b')));
    host_->put("vx.broken", {"1.0.0", manifest("vx.broken", "1.0.0", PluginKind::Engine, 2),
                             std::unexpected("descriptor file is missing")});
    auto one = registry_->current_target();
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (QueueTarget{"vx.one", "2.0.0", 1, std::nullopt}));
    EXPECT_EQ(quarn_json::to_text(**one),
              R"({"pluginId":"vx.one","version":"2.0.0","protocol":1})");
    ASSERT_TRUE(registry_->select_engine("vx.a"));
    auto second = registry_->current_target();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second,
              (std::optional<QueueTarget>{QueueTarget{"vx.a", "1.1.0", 2, std::string(64, 'b')}}));
    ASSERT_TRUE(registry_->select_engine("vx.broken"));
    auto broken = registry_->current_target();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), EngineProviderError::msg("descriptor file is missing"));
    // A take queued for the current target starts on it.
    ASSERT_TRUE(registry_->select_engine("vx.a"));
    EXPECT_EQ(start(*registry_->current_target().value()), "v2:vx.a-1");
}

TEST_F(Registry, EngineInfoTakesANonEmptyComputeNotice) {
    host_->put("vx.a", second_gen("vx.a"));
    registry_->driver_for(registry_->installed_engines()[0]);
    factory_->v2("vx.a")->notice = "driver's own notice";
    struct Case {
        std::optional<std::string> host_notice;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, "driver's own notice"},
        {"", "driver's own notice"},
        {"Running on the CPU after a GPU failure.", "Running on the CPU after a GPU failure."},
    };
    for (const auto& c : cases) {
        host_->set_notice(c.host_notice);
        auto info = await(registry_->engine_info());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->id, "v2:vx.a");
        EXPECT_EQ(info->compute_notice, c.expected);
    }
}

TEST_F(Registry, SummariesAndSurfaces) {
    host_->put("vx.one", first_gen("vx.one", "2.0.0"));
    auto two = second_gen("vx.two", "1.0.0");
    using quarn_sdk::manifest::PluginAsset;
    const auto asset = [](double bytes, std::optional<std::vector<std::string>> platforms) {
        PluginAsset a;
        a.path = "model.bin";
        a.bytes = bytes;
        a.platforms = std::move(platforms);
        return a;
    };
    two.manifest->assets = {asset(1000, std::nullopt),
                            asset(24, std::vector<std::string>{"linux"}),
                            asset(7, std::vector<std::string>{"win32"}),
                            asset(1.5, std::nullopt),
                            asset(-3, std::nullopt),
                            asset(1e20, std::nullopt)};
    host_->put("vx.two", std::move(two));
    auto broken = second_gen("vx.broken");
    broken.descriptor = std::unexpected("unreadable");
    host_->put("vx.broken", std::move(broken));
    host_->set_running("vx.broken", true);

    auto rows = registry_->list_engine_summaries();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(quarn_json::to_text(rows[0]),
              R"({"id":"vx.one","name":"Name of vx.one","version":"2.0.0","protocol":1,)"
              R"("running":false,"selected":true,"publisher":"Maker","license":"MIT",)"
              R"("execution":"local-sidecar","startsOnDemand":false,"readiness":"stopped",)"
              R"("installBytes":0,"models":[],"operations":["music.generate"],"styles":true,)"
              R"("lyrics":true,"duration":{"minSec":4,"maxSec":240}})");
    EXPECT_EQ(quarn_json::to_text(rows[1]),
              R"({"id":"vx.two","name":"Name of vx.two","version":"1.0.0","protocol":2,)"
              R"("running":false,"selected":false,"publisher":"Maker","license":"MIT",)"
              R"("execution":"local-sidecar","startsOnDemand":true,"readiness":"ready",)"
              R"("installBytes":1024,"models":["base@r1","turbo@r2"],)"
              R"("operations":["music.cover","music.generate"],"styles":true,"lyrics":true,)"
              R"("duration":{"minSec":10,"maxSec":90}})");
    EXPECT_EQ(quarn_json::to_text(rows[2]),
              R"({"id":"vx.broken","name":"Name of vx.broken","version":"1.0.0","protocol":2,)"
              R"("running":true,"selected":false,"publisher":"Maker","license":"MIT",)"
              R"("execution":"local-sidecar","startsOnDemand":true,"readiness":"running",)"
              R"("installBytes":0,"models":[],"operations":[],"styles":false,"lyrics":false,)"
              R"("duration":null})");

    host_->set_running("vx.one", true);
    ASSERT_TRUE(registry_->select_engine("vx.two"));
    start();
    rows = registry_->list_engine_summaries();
    EXPECT_EQ(rows[0].readiness, EngineReadiness::Running);
    EXPECT_FALSE(rows[0].selected);
    EXPECT_EQ(rows[1].readiness, EngineReadiness::Busy);
    EXPECT_TRUE(rows[1].selected);
}

TEST_F(Registry, SurfaceWithoutAGenerateOperation) {
    auto pack = second_gen("vx.cover");
    pack.descriptor->descriptor.operations.pop_back(); // keep only music.cover
    host_->put("vx.cover", std::move(pack));
    const Surface s = registry_->create_surface(registry_->installed_engines()[0]);
    EXPECT_EQ(s.operations, std::vector<std::string>{"music.cover"});
    EXPECT_EQ(s.models.size(), 2u);
    EXPECT_FALSE(s.duration);
    EXPECT_FALSE(s.styles);
    EXPECT_FALSE(s.lyrics);
}

TEST_F(Registry, InstalledPacksAreReadOnceUntilInvalidated) {
    host_->put("vx.a", second_gen("vx.a", "1.0.0"));
    registry_->installed_engines();
    registry_->selected_engine();
    registry_->active_engine_id();
    registry_->list_engine_summaries();
    (void)registry_->current_target();
    EXPECT_EQ(host_->list_calls(), 1);

    host_->put("vx.a", second_gen("vx.a", "1.1.0"));
    EXPECT_EQ(registry_->installed_engines()[0].version, "1.0.0") << "not yet told";
    registry_->invalidate_installed();
    EXPECT_EQ(registry_->installed_engines()[0].version, "1.1.0");
    EXPECT_EQ(host_->list_calls(), 2);
    auto r = registry_->start_generate_for(request(), std::nullopt,
                                           QueueTarget{"vx.a", "1.0.0", 2, std::string(64, 'a')});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "the engine changed after this take was queued (vx.a 1.0.0 is now 1.1.0) — remove "
              "the take and queue it again");
}

} // namespace
} // namespace registry_test
