// Derived-take recipes (cover, extend, repaint), the checks made when a planned take runs, the
// base-model operations and the capabilities an engine advertises.
#include "quarn_engine_v2/base_ops.hpp"
#include "quarn_engine_v2/capabilities.hpp"
#include "quarn_engine_v2/cover.hpp"
#include "quarn_engine_v2/derive.hpp"
#include "quarn_engine_v2/extend.hpp"
#include "quarn_engine_v2/jobs.hpp"
#include "quarn_engine_v2/repaint.hpp"

#include "quarn_engine_api_test/support.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace recipes_test {

namespace {

using namespace quarn_engine_v2;
using quarn_engine_api::testing::edit;
using quarn_engine_api::testing::json;
using quarn_engine_api::v2::EngineOperationIdV2;

const char* const kSourceOps = R"([
  {"id": "music.cover",
   "inputs": [{"role": "source", "required": true, "formats": ["wav"], "maxDurationSec": 600,
               "maxRanges": 0}],
   "prompt": {"required": false, "maxBytes": 64}, "lyrics": null,
   "duration": {"minSec": 1, "maxSec": 600}, "outputs": [{"role": "mix", "maxCount": 1}],
   "commonControls": [],
   "advancedControls": [{"id": "strength", "label": "Strength", "kind": "number", "min": 0,
                         "max": 0.8, "default": 0.5}],
   "profileIds": ["studio"], "adapters": null, "seed": "uint32", "cancellation": true},
  {"id": "music.extend",
   "inputs": [{"role": "source", "required": true, "formats": ["wav"], "maxDurationSec": 600,
               "maxRanges": 1}],
   "prompt": null, "lyrics": null, "duration": {"minSec": 1, "maxSec": 600},
   "outputs": [{"role": "mix", "maxCount": 1}], "commonControls": [], "advancedControls": [],
   "profileIds": ["studio"], "adapters": null, "seed": "none", "cancellation": true},
  {"id": "music.inpaint",
   "inputs": [{"role": "source", "required": true, "formats": ["wav"], "maxDurationSec": 600,
               "maxRanges": 1}],
   "prompt": null, "lyrics": null, "duration": null,
   "outputs": [{"role": "mix", "maxCount": 1}], "commonControls": [], "advancedControls": [],
   "profileIds": ["studio"], "adapters": null, "seed": "none", "cancellation": true},
  {"id": "music.add-layer",
   "inputs": [{"role": "source", "required": true, "formats": ["wav"], "maxDurationSec": 600,
               "maxRanges": 0}],
   "prompt": null, "lyrics": null, "duration": null,
   "outputs": [{"role": "mix", "maxCount": 1}], "commonControls": [], "advancedControls": [],
   "profileIds": ["studio"], "adapters": null, "seed": "none", "cancellation": true}
])";

quarn_engine_api::v2::EngineDescriptorV2 descriptor(std::optional<std::string> ops = kSourceOps) {
    // The fixture's own cover operation (without a strength control) makes way.
    auto value =
        edit(json(quarn_engine_api::testing::descriptor_text()), "operations/1", std::nullopt);
    if (ops) {
        auto extra = json(*ops);
        for (auto& op : extra.as_array())
            value.as_object()["operations"].as_array().push_back(op);
    }
    auto parsed = quarn_engine_api::v2::parse_engine_descriptor_v2(value);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().front());
    return parsed.value_or(quarn_engine_api::v2::EngineDescriptorV2{});
}

request::RecipeContext context(quarn_engine_api::v2::EngineDescriptorV2 d = descriptor()) {
    return {"engine-v2:vx.two", "1.0.0", std::string(64, 'b'), std::move(d)};
}

quarn_contract::generation_cover::GenerationCoverRequest cover_request() {
    quarn_contract::generation_cover::GenerationCoverRequest r;
    r.source_track_id = "track-1";
    r.source_sha256 = std::string(64, 'c');
    r.source_duration_sec = 120;
    r.strength = 0.5;
    r.preset = "studio";
    r.seed = 4;
    return r;
}

TEST(CoverRecipe, StrengthLooseAndRefusals) {
    auto r = cover_request();
    auto built = cover::build_cover_recipe(r, context());
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->recipe.operation, EngineOperationIdV2::MusicCover);
    ASSERT_EQ(built->recipe.inputs.size(), 1u);
    EXPECT_EQ(built->recipe.inputs[0].artifact_id, "track-1");
    EXPECT_EQ(built->recipe.target_duration_sec, 120.0);
    EXPECT_EQ(built->recipe.seed, 4u);
    ASSERT_TRUE(built->recipe.advanced);
    EXPECT_EQ(built->recipe.advanced->size(), 1u);
    const auto result = built->result_for(r);
    EXPECT_EQ(result.parent_id, "track-1");
    EXPECT_EQ(result.operation, "cover");

    r.loose = true;
    EXPECT_EQ(cover::build_cover_recipe(r, context()).error(),
              "this engine has no New take on it mode");
    r.loose = false;
    r.strength = 0.9; // beyond the engine's 0.8
    EXPECT_TRUE(cover::build_cover_recipe(r, context())
                    .error()
                    .starts_with("engine recipe rejected: recipe.advanced.strength"));
    r.strength = 1.5;
    EXPECT_EQ(cover::build_cover_recipe(r, context()).error(),
              "cover strength must be between 0 and 1");
    EXPECT_EQ(cover::build_cover_recipe(cover_request(), context(descriptor(std::nullopt))).error(),
              "this engine does not declare music.cover");
}

TEST(ExtendAndRepaint, RegionsDurationsAndOperationNames) {
    quarn_contract::generation_extend::GenerationExtendRequest e;
    e.source_track_id = "track-1";
    e.source_sha256 = std::string(64, 'c');
    e.source_duration_sec = 120;
    e.region = {110, 150};
    e.preset = "studio";
    e.seed = 3; // the operation has no seed semantics: not sent
    auto extended = extend::build_extend_recipe(e, context());
    ASSERT_TRUE(extended) << extended.error();
    EXPECT_EQ(extended->recipe.target_duration_sec, 150.0);
    ASSERT_TRUE(extended->recipe.regions);
    EXPECT_EQ((*extended->recipe.regions)[0].start_sec, 110.0);
    EXPECT_FALSE(extended->recipe.seed);
    e.region = {-30, 0};
    EXPECT_EQ(extend::build_extend_recipe(e, context())->recipe.target_duration_sec, 150.0);

    quarn_contract::generation_repaint::GenerationRepaintRequest p;
    p.source_track_id = "track-1";
    p.source_sha256 = std::string(64, 'c');
    p.source_duration_sec = 120;
    p.region = {10, 20};
    p.preset = "studio";
    auto repainted = repaint::build_repaint_recipe(p, context());
    ASSERT_TRUE(repainted) << repainted.error();
    EXPECT_EQ(repainted->recipe.operation, EngineOperationIdV2::MusicInpaint);
    EXPECT_FALSE(repainted->recipe.target_duration_sec); // no duration claim
    EXPECT_EQ(repainted->result_for(p).operation, "repaint");
    p.region = {100, 130};
    EXPECT_EQ(repaint::build_repaint_recipe(p, context()).error(),
              "repaint region must lie inside the source; reaching outside is an extend");
}

// A take made by another engine carries that engine's preset: the derived take runs with the
// operation's own default profile instead, and a preset the operation declares is kept.
TEST(SourceRecipes, APresetTheOperationDoesNotDeclareGivesWayToItsDefault) {
    std::string both = kSourceOps;
    for (std::size_t at; (at = both.find(R"(["studio"])")) != std::string::npos;)
        both.replace(at, 10, R"(["studio", "draft"])");
    const struct {
        const char* preset;
        bool draft_declared;
        const char* profile;
    } cases[] = {
        {"turbo-validated", false, "studio"}, // the first-generation engine's preset
        {"", false, "studio"},
        {"draft", false, "studio"}, // a profile of the engine the operation does not list
        {"draft", true, "draft"},
        {"studio", true, "studio"},
        {"turbo-validated", true, "studio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + (c.draft_declared ? " (draft declared)" : ""));
        const auto ctx = context(c.draft_declared ? descriptor(both) : descriptor());
        auto cover = cover_request();
        cover.preset = c.preset;
        // An extend or repaint of the 120 s source over `region`.
        const auto of_source = [&](auto request, double from, double to) {
            request.source_track_id = "track-1";
            request.source_sha256 = std::string(64, 'c');
            request.source_duration_sec = 120;
            request.region = {from, to};
            request.preset = c.preset;
            return request;
        };
        const auto covered = cover::build_cover_recipe(cover, ctx);
        const auto extended = extend::build_extend_recipe(
            of_source(quarn_contract::generation_extend::GenerationExtendRequest{}, 120, 150), ctx);
        const auto repainted = repaint::build_repaint_recipe(
            of_source(quarn_contract::generation_repaint::GenerationRepaintRequest{}, 10, 20), ctx);
        ASSERT_TRUE(covered) << covered.error();
        ASSERT_TRUE(extended) << extended.error();
        ASSERT_TRUE(repainted) << repainted.error();
        for (const auto* recipe : {&covered->recipe, &extended->recipe, &repainted->recipe}) {
            EXPECT_EQ(recipe->profile_id, c.profile);
            // ... and the take runs: the check made when it starts passes.
            EXPECT_EQ(derive::check_planned(*recipe, "engine-v2:vx.two", "1.0.0",
                                            std::string(64, 'b'), ctx.descriptor),
                      std::nullopt);
        }
        // The new track is recorded with the profile it was made with.
        EXPECT_EQ((derive::DeriveJob{covered->recipe, "/tracks/a/audio.wav", {}}.request().preset),
                  c.profile);
    }
}

TEST(PlannedTakes, ChecksWhenTheTakeRuns) {
    auto built = cover::build_cover_recipe(cover_request(), context());
    ASSERT_TRUE(built);
    const auto& recipe = built->recipe;
    const auto d = descriptor();
    EXPECT_EQ(derive::check_planned(recipe, "engine-v2:vx.two", "1.0.0", std::string(64, 'b'), d),
              std::nullopt);
    EXPECT_EQ(derive::check_planned(recipe, "engine-v2:vx.two", "1.1.0", std::string(64, 'b'), d),
              "the engine changed since this take was planned; plan it again");
    const auto without = descriptor(std::nullopt);
    EXPECT_EQ(
        derive::check_planned(recipe, "engine-v2:vx.two", "1.0.0", std::string(64, 'b'), without),
        "the running engine does not declare music.cover");
    auto declared = derive::declared_operation(without, recipe);
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error(), jobs::EngineV2Error("undeclared_operation",
                                                    "the engine does not declare music.cover"));

    derive::DeriveJob job{recipe, "/tracks/a/audio.wav", {}};
    const auto standing = job.request();
    EXPECT_EQ(standing.prompt, "");
    EXPECT_EQ(static_cast<double>(standing.duration_sec), 120.0);
    EXPECT_EQ(standing.preset, "studio");
    EXPECT_FALSE(standing.config);
}

TEST(BaseOps, RefusedAndAdvertisedOnlyWithAPresentBaseModel) {
    EXPECT_EQ(base_ops::admit_base_op(EngineOperationIdV2::MusicAddLayer),
              "music.add-layer is not supported yet: Quarn cannot run base-model operations");
    for (auto id : {EngineOperationIdV2::MusicGenerate, EngineOperationIdV2::MusicCover,
                    EngineOperationIdV2::MusicExtend, EngineOperationIdV2::MusicInpaint,
                    EngineOperationIdV2::AudioLoop})
        EXPECT_EQ(base_ops::admit_base_op(id), std::nullopt);

    quarn_test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "models");
    std::ofstream(dir.path() / "models" / "base.gguf") << "weights";
    const auto d = descriptor();
    auto with = [&](std::string member) {
        quarn_sdk::manifest::PluginManifest m;
        if (!member.empty()) m.extra["baseModel"] = json(member);
        auto advertised = base_ops::advertise_base_ops(d, m, dir.path());
        return advertised.operation(EngineOperationIdV2::MusicAddLayer) != nullptr;
    };
    EXPECT_TRUE(with(R"({"profileId":"studio","file":"models/base.gguf"})"));
    EXPECT_TRUE(with(R"(["studio","models/base.gguf"])"));
    EXPECT_FALSE(with(""));
    EXPECT_FALSE(with(R"({"profileId":"studio","file":"models/missing.gguf"})"));
    EXPECT_FALSE(with(R"({"profileId":"nobody","file":"models/base.gguf"})"));
    EXPECT_FALSE(with(R"({"profileId":"studio","file":"/models/base.gguf"})"));
    EXPECT_FALSE(with(R"({"profileId":"studio","file":"../x/models/base.gguf"})"));
    EXPECT_FALSE(with(R"({"profileId":"studio","file":"models\\base.gguf"})"));
}

TEST(Capabilities, FromTheGenerateOperation) {
    auto caps = capabilities::v2_capabilities(descriptor());
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->protocol, 2);
    EXPECT_EQ(caps->lyrics, quarn_contract::engine_info::EngineLyricsMode::AceStructured);
    EXPECT_TRUE(caps->seed);
    EXPECT_TRUE(caps->styles);
    EXPECT_EQ(caps->duration.min_sec, 10.0);
    EXPECT_EQ(caps->advanced_controls.size(), 4u);
    ASSERT_EQ(caps->outputs.size(), 2u);

    auto plain =
        edit(json(quarn_engine_api::testing::descriptor_text()), "operations/0/seed", "\"none\"");
    plain = edit(plain, "operations/0/adapters", "null");
    plain = edit(plain, "operations/0/duration", "null");
    auto parsed = quarn_engine_api::v2::parse_engine_descriptor_v2(plain);
    ASSERT_TRUE(parsed);
    auto c2 = capabilities::v2_capabilities(*parsed);
    ASSERT_TRUE(c2);
    EXPECT_FALSE(c2->seed);
    EXPECT_FALSE(c2->styles);
    EXPECT_EQ(c2->duration.max_sec, 3600.0);
}

} // namespace

} // namespace recipes_test
