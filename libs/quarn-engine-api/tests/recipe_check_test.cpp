// The recipe check against the descriptor's declaration: one table of recipe edits (and a few
// declaration edits) with the exact messages they give.
#include "quarn_engine_api/v2_jobs/recipe.hpp"
#include "quarn_engine_api/v2_jobs/recipe_check.hpp"
#include "quarn_engine_api_test/support.hpp"

#include <gtest/gtest.h>

namespace recipe_check_test {

namespace {

using namespace quarn_engine_api;
using namespace quarn_engine_api::v2_jobs;
using quarn_engine_api::testing::descriptor_text;
using quarn_engine_api::testing::edit;
using quarn_engine_api::testing::json;
using quarn_engine_api::testing::jstr;
using quarn_engine_api::testing::kRecipe;
using quarn_engine_api::testing::repeat;
using quarn_json::Value;

struct Edit {
    const char* pointer;
    std::optional<std::string> text;
};

struct Case {
    const char* name;
    std::vector<Edit> recipe;     // edits of kRecipe
    std::vector<Edit> descriptor; // edits of the descriptor
    json::ErrorList expected;
};

Value apply(Value v, const std::vector<Edit>& edits) {
    for (const auto& e : edits)
        v = edit(std::move(v), e.pointer,
                 e.text ? std::optional<std::string_view>(*e.text) : std::nullopt);
    return v;
}

json::ErrorList check(const Case& c) {
    auto r = recipe::parse_engine_recipe_v2(apply(json(kRecipe), c.recipe));
    auto d = v2::parse_engine_descriptor_v2(apply(json(descriptor_text()), c.descriptor));
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().front());
    EXPECT_TRUE(d) << c.name << ": " << (d ? "" : d.error().front());
    if (!r || !d) return {"(unreadable)"};
    return recipe_check::engine_recipe_errors_v2(*r, *d);
}

TEST(RecipeCheck, Table) {
    const std::string prompt2048 = jstr(repeat("p", 2048));
    const std::string prompt2049 = jstr(repeat("p", 2049));
    const std::string euro683 = jstr(repeat("\u20ac", 683)); // 2049 bytes, 683 characters
    const std::string cover_source = R"([{"role": "source", "artifactId": "t"}])";
    const Case cases[] = {
        {"within the declaration", {}, {}, {}},
        {"undeclared operation is the only message",
         {{"operation", "\"music.extend\""}, {"profileId", "\"lofi\""}},
         {},
         {"recipe.operation: engine does not declare music.extend"}},
        {"profile not declared for the operation",
         {{"profileId", "\"draft\""}},
         {},
         {"recipe.profileId: not declared for music.generate"}},
        {"prompt at the limit", {{"prompt", prompt2048}}, {}, {}},
        {"prompt over the limit",
         {{"prompt", prompt2049}},
         {},
         {"recipe.prompt: exceeds the declared limit"}},
        {"prompt limit counts bytes",
         {{"prompt", euro683}},
         {},
         {"recipe.prompt: exceeds the declared limit"}},
        {"required prompt missing",
         {{"prompt", std::nullopt}},
         {},
         {"recipe.prompt: operation requires a prompt"}},
        {"optional prompt missing",
         {{"prompt", std::nullopt}},
         {{"operations/0/prompt/required", "false"}},
         {}},
        {"prompt without a claim",
         {},
         {{"operations/0/prompt", "null"}},
         {"recipe.prompt: operation takes no prompt"}},
        {"lyrics without a claim",
         {},
         {{"operations/0/lyrics", "null"}},
         {"recipe.lyrics: operation takes no lyrics"}},
        {"lyrics over the limit",
         {{"lyrics", jstr(repeat("l", 4097))}},
         {},
         {"recipe.lyrics: exceeds the declared limit"}},
        {"lyrics never required", {{"lyrics", std::nullopt}}, {}, {}},
        {"target at min", {{"targetDurationSec", "10"}}, {}, {}},
        {"target at max", {{"targetDurationSec", "240"}}, {}, {}},
        {"target below",
         {{"targetDurationSec", "9.5"}},
         {},
         {"recipe.targetDurationSec: outside the declared range"}},
        {"target without a claim",
         {},
         {{"operations/0/duration", "null"}},
         {"recipe.targetDurationSec: operation takes no target duration"}},
        {"no target without a claim",
         {{"targetDurationSec", std::nullopt}},
         {{"operations/0/duration", "null"}},
         {}},
        {"two sources, second with range",
         {{"inputs/1", R"({"role": "source", "artifactId": "b", "range": {"startSec": 0,
                           "endSec": 1}})"}},
         {{"operations/0/inputs/0/maxRanges", "0"}},
         {"recipe.inputs[0].range: operation does not accept ranges",
          "recipe.inputs[1].role: duplicate role",
          "recipe.inputs[1].range: operation does not accept ranges",
          "recipe.regions: operation accepts at most 0 regions"}},
        {"reference not accepted, required source missing",
         {{"operation", "\"music.cover\""},
          {"inputs", R"([{"role": "reference", "artifactId": "t"}])"},
          {"prompt", std::nullopt},
          {"lyrics", std::nullopt},
          {"targetDurationSec", std::nullopt},
          {"regions", std::nullopt},
          {"common", std::nullopt},
          {"advanced", std::nullopt},
          {"adapters", std::nullopt},
          {"seed", std::nullopt}},
         {},
         {"recipe.inputs[0].role: operation does not accept reference",
          "recipe.inputs: missing required source input"}},
        {"cover within its declaration",
         {{"operation", "\"music.cover\""},
          {"inputs", cover_source},
          {"prompt", std::nullopt},
          {"lyrics", std::nullopt},
          {"targetDurationSec", std::nullopt},
          {"regions", std::nullopt},
          {"common", std::nullopt},
          {"advanced", std::nullopt},
          {"adapters", "[]"},
          {"seed", std::nullopt}},
         {},
         {}},
        {"cover with everything it does not take",
         {{"operation", "\"music.cover\""},
          {"inputs", cover_source},
          {"common", R"({"timeSignature": "4/4", "negativePrompt": "noise", "bpm": 90})"}},
         {},
         {"recipe.prompt: operation takes no prompt", "recipe.lyrics: operation takes no lyrics",
          "recipe.targetDurationSec: operation takes no target duration",
          "recipe.regions: operation accepts at most 0 regions",
          "recipe.advanced.loud: engine does not declare this control",
          "recipe.advanced.mode: engine does not declare this control",
          "recipe.advanced.steps: engine does not declare this control",
          "recipe.common.negativePrompt: engine does not honor this control",
          "recipe.common.bpm: engine does not honor this control",
          "recipe.common.timeSignature: engine does not honor this control",
          "recipe.adapters: operation takes no adapters",
          "recipe.seed: operation defines no seed semantics"}},
        {"regions at the source's ranges",
         {{"regions", R"([{"startSec": 0, "endSec": 1}, {"startSec": 1, "endSec": 2}])"}},
         {},
         {}},
        {"regions over the source's ranges",
         {{"regions", R"([{"startSec": 0, "endSec": 1}, {"startSec": 1, "endSec": 2},
                          {"startSec": 2, "endSec": 3}])"}},
         {},
         {"recipe.regions: operation accepts at most 2 regions"}},
        {"advanced in key order",
         {{"advanced", R"({"zeta": 1, "alpha": 2})"}},
         {},
         {"recipe.advanced.alpha: engine does not declare this control",
          "recipe.advanced.zeta: engine does not declare this control"}},
        {"integer control in range", {{"advanced", R"({"steps": 4.0})"}}, {}, {}},
        {"integer control fraction",
         {{"advanced", R"({"steps": 4.5})"}},
         {},
         {"recipe.advanced.steps: expected an integer"}},
        {"integer control above",
         {{"advanced", R"({"steps": 9})"}},
         {},
         {"recipe.advanced.steps: expected 1 through 8"}},
        {"integer control boolean",
         {{"advanced", R"({"steps": true})"}},
         {},
         {"recipe.advanced.steps: expected 1 through 8"}},
        {"number control bounds in renderer text",
         {{"advanced", R"({"guidance": 0.75})"}},
         {},
         {"recipe.advanced.guidance: expected 0 through 0.5"}},
        {"number control text",
         {{"advanced", R"({"guidance": "0.25"})"}},
         {},
         {"recipe.advanced.guidance: expected 0 through 0.5"}},
        {"wide bounds in exponent form",
         {{"advanced", R"({"guidance": -1})"}},
         {{"operations/0/advancedControls/1/min", "0.0000001"}},
         {"recipe.advanced.guidance: expected 1e-7 through 0.5"}},
        {"boolean control number",
         {{"advanced", R"({"loud": 1})"}},
         {},
         {"recipe.advanced.loud: expected a boolean"}},
        {"enum control undeclared value",
         {{"advanced", R"({"mode": "mid", "loud": false})"}},
         {},
         {"recipe.advanced.mode: expected one of the declared values"}},
        {"enum control number",
         {{"advanced", R"({"mode": 1})"}},
         {},
         {"recipe.advanced.mode: expected one of the declared values"}},
        {"common controls in fixed order",
         {{"common", R"({"bpm": 100, "negativePrompt": "hiss"})"}},
         {{"operations/0/commonControls", "[]"}},
         {"recipe.common.negativePrompt: engine does not honor this control",
          "recipe.common.bpm: engine does not honor this control"}},
        {"adapters over maxActive",
         {{"adapters", R"([{"libraryId": "a", "scale": 1}, {"libraryId": "b", "scale": 1},
                           {"libraryId": "c", "scale": 1}])"}},
         {},
         {"recipe.adapters: operation accepts at most 2"}},
        {"seed without semantics",
         {},
         {{"operations/0/seed", "\"none\""}},
         {"recipe.seed: operation defines no seed semantics"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c), c.expected) << c.name;
}

TEST(RecipeCheck, RootPathAndPresentKeys) {
    auto r = recipe::parse_engine_recipe_v2(edit(json(kRecipe), "profileId", "\"draft\""));
    auto d = v2::parse_engine_descriptor_v2(json(descriptor_text()));
    ASSERT_TRUE(r && d);
    EXPECT_EQ(recipe_check::engine_recipe_errors_v2_at(*r, *d, "plan"),
              json::ErrorList{"plan.profileId: not declared for music.generate"});

    EngineRecipeCommonV2 common;
    EXPECT_TRUE(common.present_keys().empty());
    common.time_signature = "3/4";
    common.negative_prompt = "x";
    EXPECT_EQ(common.present_keys(),
              (std::vector<std::string_view>{"negativePrompt", "timeSignature"}));
}

} // namespace

} // namespace recipe_check_test
