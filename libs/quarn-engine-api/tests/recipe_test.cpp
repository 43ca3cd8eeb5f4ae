// The strict recipe reader (rules, limits, message order, size), the typed reader of the recipe's
// own JSON form, and the writer.
#include "quarn_engine_api/v2_jobs/recipe.hpp"
#include "quarn_engine_api_test/support.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/value_readers.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace recipe_test {

namespace {

using namespace quarn_engine_api;
using namespace quarn_engine_api::v2_jobs;
using quarn_engine_api::testing::edit;
using quarn_engine_api::testing::json;
using quarn_engine_api::testing::jstr;
using quarn_engine_api::testing::kRecipe;
using quarn_engine_api::testing::repeat;
using quarn_json::Value;

json::ErrorList errors_of(const Value& v) {
    auto r = recipe::parse_engine_recipe_v2(v);
    if (r) return {};
    EXPECT_FALSE(r.error().empty());
    return r.error();
}

TEST(RecipeReader, ValidRecipeReads) {
    auto r = recipe::parse_engine_recipe_v2(json(kRecipe));
    ASSERT_TRUE(r) << r.error().front();
    EXPECT_EQ(r->operation, v2::EngineOperationIdV2::MusicGenerate);
    EXPECT_EQ(r->prompt, "warm synth pop");
    ASSERT_EQ(r->inputs.size(), 1u);
    EXPECT_EQ(r->inputs[0].range, (EngineTimeRangeV2{0, 30}));
    EXPECT_EQ(r->common->bpm, 120.0);
    EXPECT_EQ(r->advanced->size(), 3u);
    EXPECT_EQ(r->seed, 42u);
}

TEST(RecipeReader, NotAnObjectIsOneMessage) {
    // The array form would satisfy the typed reader; the strict reader wants an object.
    for (const char* text : {R"([2, "music.generate"])", "\"recipe\"", "null"})
        EXPECT_EQ(errors_of(json(text)), json::ErrorList{"recipe: expected an object"}) << text;
    auto at = recipe::parse_engine_recipe_v2_at(json("[]"), "plan.recipe");
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error(), json::ErrorList{"plan.recipe: expected an object"});
}

TEST(RecipeReader, EmptyObjectReportsEveryRequiredMember) {
    EXPECT_EQ(errors_of(json("{}")),
              (json::ErrorList{"recipe.protocolVersion: expected 2",
                               "recipe.operation: unknown operation id",
                               "recipe.providerId: expected a bounded string",
                               "recipe.pluginVersion: expected a bounded string",
                               "recipe.descriptorHash: expected a sha256 hex digest",
                               "recipe.profileId: expected a bounded string",
                               "recipe.inputs: expected at most 4 inputs"}));
}

TEST(RecipeReader, MembersTable) {
    const std::string hash64 = repeat("a", 64);
    const std::string five_inputs = R"([{"role":"x"},{},{},{},{}])";
    std::string eight_regions = "[";
    for (int i = 0; i < 8; ++i)
        eight_regions += std::string(i ? "," : "") + "{\"startSec\": " + std::to_string(i) +
                         ", \"endSec\": " + std::to_string(i + 1) + "}";
    eight_regions += "]";
    struct Case {
        const char* name;
        const char* pointer;
        std::optional<std::string> text;
        json::ErrorList expected;
    } cases[] = {
        {"protocolVersion 2.0", "protocolVersion", "2.0", {}},
        {"protocolVersion 2.5", "protocolVersion", "2.5", {"recipe.protocolVersion: expected 2"}},
        {"protocolVersion string",
         "protocolVersion",
         "\"2\"",
         {"recipe.protocolVersion: expected 2"}},
        {"protocolVersion 3", "protocolVersion", "3", {"recipe.protocolVersion: expected 2"}},
        {"operation unknown",
         "operation",
         "\"music.remix\"",
         {"recipe.operation: unknown operation id"}},
        {"providerId 128 bytes", "providerId", jstr(repeat("p", 128)), {}},
        {"providerId 129 bytes",
         "providerId",
         jstr(repeat("p", 129)),
         {"recipe.providerId: expected a bounded string"}},
        {"providerId empty",
         "providerId",
         "\"\"",
         {"recipe.providerId: expected a bounded string"}},
        {"pluginVersion 65 bytes",
         "pluginVersion",
         jstr(repeat("1", 65)),
         {"recipe.pluginVersion: expected a bounded string"}},
        {"profileId 64 two-byte characters", "profileId", jstr(repeat("\u00e9", 32)), {}},
        {"profileId 33 two-byte characters",
         "profileId",
         jstr(repeat("\u00e9", 33)),
         {"recipe.profileId: expected a bounded string"}},
        {"descriptorHash uppercase",
         "descriptorHash",
         jstr(repeat("A", 64)),
         {"recipe.descriptorHash: expected a sha256 hex digest"}},
        {"descriptorHash 63 digits",
         "descriptorHash",
         jstr(repeat("a", 63)),
         {"recipe.descriptorHash: expected a sha256 hex digest"}},
        {"descriptorHash 65 digits",
         "descriptorHash",
         jstr(repeat("a", 65)),
         {"recipe.descriptorHash: expected a sha256 hex digest"}},
        {"descriptorHash lowercase", "descriptorHash", jstr(hash64), {}},
        {"prompt empty", "prompt", "\"\"", {"recipe.prompt: expected a bounded string"}},
        {"prompt null", "prompt", "null", {"recipe.prompt: expected a bounded string"}},
        {"prompt missing", "prompt", std::nullopt, {}},
        {"prompt 16385 bytes",
         "prompt",
         jstr(repeat("p", 16385)),
         {"recipe.prompt: expected a bounded string"}},
        {"lyrics 32768 bytes", "lyrics", jstr(repeat("l", 32768)), {}},
        {"lyrics 32769 bytes",
         "lyrics",
         jstr(repeat("l", 32769)),
         {"recipe.lyrics: expected a bounded string"}},
        {"unknown key last", "extra", "1", {"recipe.extra: unknown field"}},
        {"inputs empty", "inputs", "[]", {}},
        {"inputs missing", "inputs", std::nullopt, {"recipe.inputs: expected at most 4 inputs"}},
        {"five inputs", "inputs", five_inputs, {"recipe.inputs: expected at most 4 inputs"}},
        {"input negative range", "inputs/0/range", R"({"startSec": -5, "endSec": 0})", {}},
        {"input empty range",
         "inputs/0/range",
         R"({"startSec": 10, "endSec": 10})",
         {"recipe.inputs[0].range: expected finite startSec < endSec within +-3600"}},
        {"input range too late",
         "inputs/0/range",
         R"({"startSec": 10, "endSec": 3600.5})",
         {"recipe.inputs[0].range: expected finite startSec < endSec within +-3600"}},
        {"input range extra key",
         "inputs/0/range",
         R"({"startSec": 1, "endSec": 2, "x": 1})",
         {"recipe.inputs[0].range.x: unknown field"}},
        {"input range null",
         "inputs/0/range",
         "null",
         {"recipe.inputs[0].range: expected an object"}},
        {"input without role",
         "inputs/0/role",
         std::nullopt,
         {"recipe.inputs[0].role: unknown input role"}},
        {"input empty artifact",
         "inputs/0/artifactId",
         "\"\"",
         {"recipe.inputs[0].artifactId: expected a bounded identity"}},
        {"input not an object",
         "inputs/0",
         "\"track-1\"",
         {"recipe.inputs[0]: expected an object"}},
        {"input extra key",
         "inputs/0/format",
         "\"wav\"",
         {"recipe.inputs[0].format: unknown field"}},
        {"target 1", "targetDurationSec", "1", {}},
        {"target 3600", "targetDurationSec", "3600", {}},
        {"target 0.5",
         "targetDurationSec",
         "0.5",
         {"recipe.targetDurationSec: expected 1 through 3600"}},
        {"target 3600.01",
         "targetDurationSec",
         "3600.01",
         {"recipe.targetDurationSec: expected 1 through 3600"}},
        {"regions empty", "regions", "[]", {"recipe.regions: expected 1 through 8 regions"}},
        {"regions eight", "regions", eight_regions, {}},
        {"region reversed",
         "regions/0",
         R"({"startSec": 20, "endSec": 10})",
         {"recipe.regions[0]: expected finite startSec < endSec within +-3600"}},
        {"common bpm 0", "common", R"({"bpm": 0})", {"recipe.common.bpm: expected 1 through 1000"}},
        {"common tempo", "common", R"({"tempo": 120})", {"recipe.common.tempo: unknown field"}},
        {"common list", "common", "[]", {"recipe.common: expected an object"}},
        {"common empty keyscale",
         "common",
         R"({"keyscale": "", "timeSignature": "4/4"})",
         {"recipe.common.keyscale: expected a bounded string"}},
        {"advanced three kinds", "advanced", R"({"x": true, "y": 1.5, "z": "abc"})", {}},
        {"advanced null value",
         "advanced",
         R"({"x": null})",
         {"recipe.advanced.x: expected a boolean, finite number, or bounded string"}},
        {"advanced empty text",
         "advanced",
         R"({"x": ""})",
         {"recipe.advanced.x: expected a boolean, finite number, or bounded string"}},
        {"advanced long key",
         "advanced",
         "{" + jstr(repeat("k", 65)) + ": null}",
         {"recipe.advanced: control ids must be bounded strings"}},
        {"advanced empty key",
         "advanced",
         R"({"": 1})",
         {"recipe.advanced: control ids must be bounded strings"}},
        {"advanced list", "advanced", "[]", {"recipe.advanced: expected an object"}},
        {"adapter at -100", "adapters/0", R"({"libraryId": "a", "scale": -100})", {}},
        {"adapter scale 100.5",
         "adapters/0/scale",
         "100.5",
         {"recipe.adapters[0].scale: expected -100 through 100"}},
        {"adapter without scale",
         "adapters/0/scale",
         std::nullopt,
         {"recipe.adapters[0].scale: expected -100 through 100"}},
        {"adapters five",
         "adapters",
         "[{},{},{},{},{}]",
         {"recipe.adapters: expected at most 4 adapters"}},
        {"adapters empty", "adapters", "[]", {}},
        {"seed 0", "seed", "0", {}},
        {"seed max", "seed", "4294967295", {}},
        {"seed 7.0", "seed", "7.0", {}},
        {"seed -0.0", "seed", "-0.0", {}},
        {"seed -1", "seed", "-1", {"recipe.seed: expected a uint32"}},
        {"seed too large", "seed", "4294967296", {"recipe.seed: expected a uint32"}},
        {"seed 7.5", "seed", "7.5", {"recipe.seed: expected a uint32"}},
        {"seed null", "seed", "null", {"recipe.seed: expected a uint32"}},
    };
    for (const auto& c : cases) {
        const Value v = edit(json(kRecipe), c.pointer,
                             c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
        EXPECT_EQ(errors_of(v), c.expected) << c.name;
    }
}

TEST(RecipeReader, UnknownKeyBeforeEverythingComesFirst) {
    Value v = json(R"({"extra": 1, "protocolVersion": 3})");
    const auto errors = errors_of(v);
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0], "recipe.extra: unknown field");
    EXPECT_EQ(errors[1], "recipe.protocolVersion: expected 2");
}

// A recipe whose compact text is exactly `size` bytes, made by padding the prompt.
Value recipe_of_size(std::size_t size) {
    Value v = edit(json(kRecipe), "prompt", "\"\"");
    const std::size_t base = quarn_json::to_string(v).size();
    return edit(std::move(v), "prompt", jstr(repeat("p", size - base)));
}

TEST(RecipeReader, SizeLimitOnCompactText) {
    const Value exact = recipe_of_size(recipe::kMaxRecipeBytes);
    ASSERT_EQ(quarn_json::to_string(exact).size(), 49152u);
    // The prompt is then longer than its own limit; only that message, no size message.
    EXPECT_EQ(errors_of(exact), json::ErrorList{"recipe.prompt: expected a bounded string"});
    EXPECT_EQ(errors_of(recipe_of_size(recipe::kMaxRecipeBytes + 1)),
              (json::ErrorList{"recipe.prompt: expected a bounded string",
                               "recipe: recipe exceeds 49152 bytes"}));

    // Within every member's own limit, the whole may still be too large.
    Value big = edit(json(kRecipe), "prompt", jstr(repeat("p", 16000)));
    big = edit(std::move(big), "lyrics", jstr(repeat("l", 32000)));
    big = edit(std::move(big), "common/negativePrompt", jstr(repeat("n", 1000)));
    EXPECT_EQ(errors_of(big), json::ErrorList{"recipe: recipe exceeds 49152 bytes"});
    // Escapes count as written: a line feed is two bytes.
    Value escaped = edit(json(kRecipe), "prompt", jstr(repeat("\\n", 8000)));
    escaped = edit(std::move(escaped), "lyrics", jstr(repeat("\\n", 16384)));
    EXPECT_EQ(errors_of(escaped), json::ErrorList{"recipe: recipe exceeds 49152 bytes"});
}

TEST(RecipeWriter, OmitsAbsentMembersAndWritesFixedForms) {
    Value v = edit(json(kRecipe), "protocolVersion", "2.0");
    v = edit(std::move(v), "advanced", R"({"b": 1, "a": 2.0})");
    v = edit(std::move(v), "targetDurationSec", "30");
    auto r = recipe::parse_engine_recipe_v2(v);
    ASSERT_TRUE(r) << r.error().front();
    EXPECT_EQ(
        quarn_json::to_text(*r),
        R"({"protocolVersion":2,"operation":"music.generate",)"
        R"("providerId":"vx.quarn.engine.ace","pluginVersion":"1.0.0",)"
        R"("descriptorHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
        R"("profileId":"studio","prompt":"warm synth pop","lyrics":"[verse]\nla la",)"
        R"("inputs":[{"role":"source","artifactId":"track-1","range":{"startSec":0.0,)"
        R"("endSec":30.0}}],"targetDurationSec":30.0,"regions":[{"startSec":10.0,)"
        R"("endSec":20.0}],"common":{"bpm":120.0,"keyscale":"C major"},)"
        R"("advanced":{"a":2,"b":1},"adapters":[{"libraryId":"style-1","scale":0.8}],)"
        R"("seed":42})");

    EngineRecipeV2 minimal;
    minimal.provider_id = "p";
    minimal.plugin_version = "1";
    minimal.descriptor_hash = std::string(64, '0');
    minimal.profile_id = "studio";
    minimal.common = EngineRecipeCommonV2{};
    minimal.adapters = std::vector<EngineRecipeAdapterV2>{};
    EXPECT_EQ(quarn_json::to_text(minimal),
              R"({"protocolVersion":2,"operation":"music.generate","providerId":"p",)"
              R"("pluginVersion":"1","descriptorHash":")" +
                  std::string(64, '0') +
                  R"(","profileId":"studio","inputs":[],"common":{},"adapters":[]})");

    // What the writer gives passes the strict reader and reads back equal; copies are deep.
    auto again = recipe::parse_engine_recipe_v2(quarn_json::to_value(*r));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
    EngineRecipeV2 copy = *r;
    copy.inputs[0].artifact_id = "other";
    (*copy.advanced)["a"].value = true;
    EXPECT_EQ(r->inputs[0].artifact_id, "track-1");
    EXPECT_NE(copy, *r);
}

TEST(RecipeTypedReader, ObjectAndArrayForms) {
    const auto read = [](const char* text) -> std::string {
        auto r = quarn_json::value_readers::read<EngineRecipeV2>(json(text));
        return r ? std::string() : r.error().message;
    };
    const std::string hash(64, 'a');
    const std::string head = R"([2, "music.cover", "p", "1", ")" + hash + R"(", "studio")";
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {R"({"protocolVersion": 2, "x": 1})",
         "unknown field `x`, expected one of `protocolVersion`, `operation`, `providerId`, "
         "`pluginVersion`, `descriptorHash`, `profileId`, `prompt`, `lyrics`, `inputs`, "
         "`targetDurationSec`, `regions`, `common`, `advanced`, `adapters`, `seed`"},
        {R"({"protocolVersion": 2})", "missing field `operation`"},
        {head + "]", "invalid length 8, expected struct EngineRecipeV2 with 15 elements"},
        {head + R"(, null, null, []])", ""},
        {head + R"(, "p", null, [], 30, null, null, null, null, 7.0])", ""},
        {head + R"(, null, null, [], null, null, null, null, null, 7.5])",
         "expected an unsigned integer, got 7.5"},
        {head + R"(, null, null, [], null, null, null, null, null, null, 1])",
         "invalid length 16, expected fewer elements in array"},
        {head + R"(, null, null, [["source"]]])",
         "invalid length 1, expected struct EngineRecipeInputV2 with 3 elements"},
        {head + R"(, null, null, [["source", "a", [1]]]])",
         "invalid length 1, expected struct EngineTimeRangeV2 with 2 elements"},
        {head + R"(, null, null, [], null, null, [], null, [["a"]]])",
         "invalid length 1, expected struct EngineRecipeAdapterV2 with 2 elements"},
        {head + R"(, null, null, [], null, null, ["x", 90, "C", "4/4", 1]])",
         "invalid length 5, expected fewer elements in array"},
        {head + R"(, null, null, [], null, null, 5])",
         "invalid type: integer `5`, expected struct EngineRecipeCommonV2"},
        {R"([3])", "expected protocolVersion 2"},
        {R"("x")", "invalid type: string \"x\", expected struct EngineRecipeV2"},
        {head + R"(, null, null, [{"role": "stem", "artifactId": "a"}]])",
         "unknown variant `stem`, expected `source` or `reference`"},
        {head + R"(, null, null, [], null, null, null, {"a": null}])",
         "data did not match any variant of untagged enum AdvancedValue"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.text.c_str()), c.error) << c.text;
}

} // namespace

} // namespace recipe_test
