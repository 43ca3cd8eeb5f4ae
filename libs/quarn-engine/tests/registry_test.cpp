// The engine registry over fake drivers and a fake host, with the real defaults document: which
// engines are installed and selected, routing of every call, the job table and active job, the
// queued-target checks, summaries and the installed cache.
#include "quarn_engine_test/fakes.hpp"

#include "quarn_engine/target.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_test/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace registry_test {

namespace {

using namespace quarn_engine::testing;
using quarn_contract::engine_info::EngineReadiness;
using quarn_sdk::manifest::PluginKind;
namespace fs = std::filesystem;

const char* const kDescriptor = R"({
  "protocolVersion": 2, "engineFamily": "ace-step",
  "models": [{"id": "base", "revision": "r1"}, {"id": "turbo", "revision": "r2"}],
  "profiles": [{"id": "studio", "label": "Studio", "modelId": "base"}],
  "phases": ["synth"],
  "operations": [
    {"id": "music.cover", "inputs": [], "prompt": null, "lyrics": null, "duration": null,
     "outputs": [{"role": "mix", "maxCount": 1}], "commonControls": [], "advancedControls": [],
     "profileIds": ["studio"], "adapters": null, "seed": "none", "cancellation": false},
    {"id": "music.generate", "inputs": [], "prompt": {"required": true, "maxBytes": 100},
     "lyrics": {"dialect": "plain", "maxBytes": 100}, "duration": {"minSec": 10, "maxSec": 90},
     "outputs": [{"role": "mix", "maxCount": 1}], "commonControls": [], "advancedControls": [],
     "profileIds": ["studio"], "adapters": {"families": ["lora"], "maxActive": 1},
     "seed": "uint32", "cancellation": true}]
})";

SignedDescriptor signed_descriptor(std::string hash = std::string(64, 'a')) {
    auto v = quarn_json::parse(kDescriptor);
    auto d = quarn_engine_api::v2::parse_engine_descriptor_v2(*v);
    EXPECT_TRUE(d) << (d ? "" : d.error().front());
    return SignedDescriptor{*d, std::move(hash)};
}

PluginManifest manifest(const std::string& id, const std::string& version, PluginKind kind,
                        std::optional<std::uint8_t> engine_protocol) {
    PluginManifest m;
    m.id = id;
    m.name = "Name of " + id;
    m.version = version;
    m.kind = kind;
    m.license = "MIT";
    m.author.name = "Maker";
    if (engine_protocol) {
        m.engine.emplace();
        m.engine->protocol_version = *engine_protocol;
        m.engine->descriptor_asset = "descriptor.json";
    }
    return m;
}

FakeHost::Pack first_gen(const std::string& id, const std::string& version = "1.0.0") {
    return {version, manifest(id, version, PluginKind::Engine, std::nullopt), std::unexpected("")};
}

FakeHost::Pack second_gen(const std::string& id, const std::string& version = "1.0.0",
                          std::string hash = std::string(64, 'a')) {
    return {version, manifest(id, version, PluginKind::Engine, 2), signed_descriptor(hash)};
}

GenerateRequest request(std::string prompt = "song") {
    GenerateRequest r;
    r.prompt = std::move(prompt);
    r.duration_sec = 30.0;
    r.preset = "turbo";
    return r;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        defaults_ =
            std::make_shared<quarn_engine::defaults::EngineDefaults>(dir_ / "engine-defaults.json");
        registry_ =
            std::make_shared<EngineRegistry>(host_, factory_, defaults_, io_.get_executor());
    }
    void TearDown() override {
        // Settle everything still running so that no watcher is left waiting.
        if (factory_->ace) factory_->ace->settle_all();
        for (const auto& d : factory_->made())
            d->settle_all();
        drain();
        registry_.reset();
    }

    // Runs every ready handler (watchers resuming after a settle).
    void drain() {
        io_.restart();
        io_.poll();
    }
    template <class T> T await(boost::asio::awaitable<T> op) {
        std::optional<T> out;
        boost::asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            out.emplace(std::move(v));
        });
        drain();
        EXPECT_TRUE(out.has_value());
        return std::move(*out);
    }
    std::string start(std::optional<QueueTarget> target = std::nullopt) {
        auto r = registry_->start_generate_for(request(), std::nullopt, std::move(target));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        EXPECT_TRUE(r && *r) << (r && !*r ? r->error() : "");
        return r && *r ? **r : std::string();
    }

    boost::asio::io_context io_;
    quarn_test::TempDir tmp_;
    // Not made yet: the defaults document creates it.
    fs::path dir_ = tmp_.path() / "data";
    std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
    std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
    std::shared_ptr<quarn_engine::defaults::EngineDefaults> defaults_;
    std::shared_ptr<EngineRegistry> registry_;
};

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

TEST_F(Registry, JobTableAndActiveJob) {
    host_->put("vx.a", second_gen("vx.a"));
    const std::string first = start();
    const std::string second = start();
    EXPECT_EQ(first, "v2:vx.a-1");
    EXPECT_EQ(second, "v2:vx.a-2");
    EXPECT_EQ(registry_->active_job(), (ActiveJob{second, "vx.a"}));
    EXPECT_EQ(registry_->active_engine_id(), "vx.a");

    auto driver = factory_->v2("vx.a");
    driver->settle(first);
    drain();
    EXPECT_EQ(registry_->active_job(), (ActiveJob{second, "vx.a"})) << "the first leaves it";
    driver->settle(second);
    drain();
    EXPECT_EQ(registry_->active_job(), std::nullopt);

    // Settled jobs are gone from the table: finding them again means asking the drivers.
    const int asked = driver->job_state_calls;
    EXPECT_EQ(registry_->driver_of_job(first), driver);
    EXPECT_GT(driver->job_state_calls, asked);
}

TEST_F(Registry, RunningJobsKeepTheirDriverWhenTheSelectionChanges) {
    host_->put("vx.a", second_gen("vx.a"));
    host_->put("vx.b", second_gen("vx.b"));
    const std::string job = start();
    ASSERT_TRUE(registry_->select_engine("vx.b"));
    auto a = factory_->v2("vx.a");

    const int asked = a->job_state_calls;
    EXPECT_EQ(registry_->driver_of_job(job), a);
    EXPECT_EQ(a->job_state_calls, asked) << "found in the job table, nobody asked";
    EXPECT_EQ(registry_->blueprint(job), "v2:vx.a:" + job);
    ASSERT_TRUE(registry_->job_state(job));
    ASSERT_TRUE(await(registry_->cancel_direct(job)));
    EXPECT_EQ(a->cancelled_jobs(), std::vector<std::string>{job});
    EXPECT_EQ(registry_->active_engine_id(), "vx.a") << "until the job settles";
    auto summaries = registry_->list_engine_summaries();
    EXPECT_EQ(summaries[0].readiness, EngineReadiness::Busy);
    EXPECT_TRUE(summaries[1].selected);

    // Calls that name no job use the new selection at once.
    EXPECT_EQ(registry_->request_error(quarn_json::Value(nullptr)), "v2:vx.b refuses");
    const std::string next = start();
    EXPECT_EQ(next, "v2:vx.b-1");

    a->settle(job);
    drain();
    auto state = await(registry_->settled(job));
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->status, JobStatus::Done);
    EXPECT_EQ(registry_->active_engine_id(), "vx.b");
}

TEST_F(Registry, UnknownJobsAreLookedForInEveryDriverThenGoToTheFirstGeneration) {
    host_->put("vx.a", second_gen("vx.a"));
    host_->put("vx.b", second_gen("vx.b"));
    for (const auto& e : registry_->installed_engines())
        registry_->driver_for(e);
    auto a = factory_->v2("vx.a");
    auto b = factory_->v2("vx.b");
    b->adopt("recovered");
    EXPECT_EQ(registry_->driver_of_job("recovered"), b);

    const int ace_before = factory_->ace->job_state_calls;
    const int a_before = a->job_state_calls;
    const int b_before = b->job_state_calls;
    EXPECT_EQ(registry_->driver_of_job("nobody"), factory_->ace);
    EXPECT_EQ(factory_->ace->job_state_calls, ace_before + 1);
    EXPECT_EQ(a->job_state_calls, a_before + 1);
    EXPECT_EQ(b->job_state_calls, b_before + 1);
    auto state = registry_->job_state("nobody");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "ace does not know nobody");
    auto settled = await(registry_->settled("nobody"));
    ASSERT_TRUE(settled);
    EXPECT_FALSE(*settled);
}

// A registry whose factory gave no first-generation driver answers errors where it would have
// called that driver; the second-generation drivers still serve their packs.
TEST_F(Registry, WithoutAFirstGenerationDriverCallsAnswerErrors) {
    factory_->ace = nullptr;
    registry_ = std::make_shared<EngineRegistry>(host_, factory_, defaults_, io_.get_executor());
    const std::string missing = "no first-generation engine driver is available";

    // No engine installed: what would go to the first-generation driver.
    auto info = await(registry_->engine_info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, missing);
    EXPECT_EQ(registry_->request_error(quarn_json::Value(nullptr)), missing);
    auto resolved = await(registry_->resolve_queued_request(request()));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, missing);
    auto pair = await(registry_->resolve_comparison_pair(request(), {}));
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, missing);
    EXPECT_FALSE(registry_->valid_blueprint("anything"));
    EXPECT_FALSE(registry_->is_comparison_control(request()));
    EXPECT_EQ(registry_->comparison_recipe_error(request(), request()), missing);
    factory_->v2_canonical_error = "v2 refuses";
    EXPECT_EQ(registry_->canonical_request_error(quarn_json::Value(nullptr)), "v2 refuses");
    factory_->v2_canonical_error.reset();
    EXPECT_EQ(registry_->canonical_request_error(quarn_json::Value(nullptr)), std::nullopt);

    // A job nobody knows.
    auto owner = registry_->driver_of_job("nobody");
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().display(), "no engine driver knows job nobody");
    auto state = registry_->job_state("nobody");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "no engine driver knows job nobody");
    auto settled = await(registry_->settled("nobody"));
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message, "no engine driver knows job nobody");
    auto cancelled = await(registry_->cancel_direct("nobody"));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "no engine driver knows job nobody");
    EXPECT_EQ(registry_->blueprint("nobody"), std::nullopt);
    EXPECT_EQ(await(registry_->abort_active("sidecar_lost", "gone")),
              ProviderResult<std::optional<std::string>>(std::optional<std::string>{}));

    // A selected first-generation engine cannot start; a second-generation one runs as ever.
    host_->put("vx.first", first_gen("vx.first"));
    host_->put("vx.a", second_gen("vx.a"));
    registry_->invalidate_installed();
    EXPECT_EQ(registry_->start_generate(request(), std::nullopt),
              StartResult(std::unexpected(missing)));
    EXPECT_EQ(registry_->active_job(), std::nullopt);
    ASSERT_TRUE(registry_->select_engine("vx.a"));
    const std::string job = start();
    EXPECT_EQ(job, "v2:vx.a-1");
    auto a = factory_->v2("vx.a");
    EXPECT_EQ(registry_->all_drivers(), (std::vector<Driver>{a}));
    EXPECT_EQ(registry_->driver_of_job(job), a);
    EXPECT_TRUE(registry_->job_state(job));
    a->adopt("recovered");
    EXPECT_EQ(registry_->driver_of_job("recovered"), a);
}

TEST_F(Registry, AbortActiveAsksEveryDriverInOrder) {
    host_->put("vx.a", second_gen("vx.a"));
    registry_->driver_for(registry_->installed_engines()[0]);
    auto a = factory_->v2("vx.a");
    struct Case {
        ProviderResult<std::optional<std::string>> ace;
        ProviderResult<std::optional<std::string>> v2;
        ProviderResult<std::optional<std::string>> expected;
        int v2_calls;
    } cases[] = {
        {std::optional<std::string>{}, std::optional<std::string>{}, std::optional<std::string>{},
         1},
        {std::optional<std::string>("ace-job"), std::optional<std::string>("v2-job"),
         std::optional<std::string>("ace-job"), 0},
        {std::optional<std::string>{}, std::optional<std::string>("v2-job"),
         std::optional<std::string>("v2-job"), 1},
        {std::unexpected(EngineProviderError{"lost", "x"}), std::optional<std::string>("v2-job"),
         std::unexpected(EngineProviderError{"lost", "x"}), 0},
    };
    for (const auto& c : cases) {
        factory_->ace->abort_answer = c.ace;
        a->abort_answer = c.v2;
        a->abort_calls = 0;
        auto r = await(registry_->abort_active("sidecar_lost",
                                               "The engine sidecar exited during generation."));
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(a->abort_calls, c.v2_calls);
    }
}

TEST_F(Registry, StartFailuresAreGivenBackAndNothingIsRecorded) {
    host_->put("vx.a", second_gen("vx.a"));
    registry_->driver_for(registry_->installed_engines()[0]);
    factory_->v2("vx.a")->refuse_start = "this engine does not support blind comparisons";
    auto r = registry_->start_generate_for(request(), "blueprint", std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, StartResult(std::unexpected("this engine does not support blind comparisons")));
    EXPECT_EQ(factory_->v2("vx.a")->blueprints.back(), "blueprint");
    EXPECT_EQ(registry_->active_job(), std::nullopt);
    EXPECT_EQ(registry_->start_generate(request(), std::nullopt),
              StartResult(std::unexpected("this engine does not support blind comparisons")));
}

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

TEST_F(Registry, ConcurrentStartsAndSettlesKeepTheTableConsistent) {
    host_->put("vx.a", second_gen("vx.a"));
    std::vector<std::string> jobs(64);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < 64; i += 4) {
                    auto r = registry_->start_generate(request(), std::nullopt);
                    jobs[static_cast<std::size_t>(i)] = r ? *r : std::string();
                }
            });
        for (auto& th : threads)
            th.join();
    }
    auto driver = factory_->v2("vx.a");
    for (const auto& job : jobs) {
        ASSERT_FALSE(job.empty());
        EXPECT_EQ(registry_->driver_of_job(job), driver);
    }
    const int asked = driver->job_state_calls;
    driver->settle_all();
    drain();
    EXPECT_EQ(registry_->active_job(), std::nullopt);
    registry_->driver_of_job(jobs[0]);
    EXPECT_EQ(driver->job_state_calls, asked + 1) << "no longer in the table: asked again";
}

} // namespace

} // namespace registry_test
