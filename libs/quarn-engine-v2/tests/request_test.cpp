// Requests on a second-generation engine: the shape and canonical checks, resolution against a
// descriptor and the recipe of a resolved request.
#include "quarn_engine_v2/request.hpp"

#include "quarn_engine_api_test/support.hpp"

#include <gtest/gtest.h>

namespace request_test {

namespace {

using namespace quarn_engine_v2::request;
using quarn_engine_api::testing::edit;
using quarn_engine_api::testing::json;
using quarn_engine_api::testing::repeat;

const char* const kBase = R"({"prompt":"warm","durationSec":30,"preset":"studio"})";

std::string shape(std::string_view pointer, std::optional<std::string_view> value) {
    return v2_request_error(edit(json(kBase), pointer, value)).value_or("");
}

std::string canonical(std::string_view pointer, std::optional<std::string_view> value) {
    return v2_canonical_request_error(edit(json(kBase), pointer, value)).value_or("");
}

TEST(RequestShape, FirstProblemWins) {
    EXPECT_EQ(v2_request_error(json("[1]")), "prompt is required");
    for (const char* v : {"null", "3", "\"text\""})
        EXPECT_EQ(v2_request_error(json(v)), "request must be an object") << v;
    EXPECT_EQ(v2_request_error(json(kBase)), std::nullopt);
    struct Case {
        const char* pointer;
        std::optional<std::string> value;
        const char* error;
    };
    const Case cases[] = {
        {"prompt", std::nullopt, "prompt is required"},
        {"prompt", "\" \\t\\u3000\\ufeff\"", "prompt is required"},
        {"prompt", "\"" + repeat("a", 16384) + "\"", ""},
        {"prompt", "\"" + repeat("a", 16385) + "\"", "prompt is too long"},
        {"prompt", "\"" + repeat("\u3042", 5462) + "\"", "prompt is too long"},
        {"durationSec", "1", ""},
        {"durationSec", "3600", ""},
        {"durationSec", "12.5", ""},
        {"durationSec", "0.5", "durationSec must be 1 through 3600"},
        {"durationSec", "3600.5", "durationSec must be 1 through 3600"},
        {"durationSec", "\"30\"", "durationSec must be 1 through 3600"},
        {"preset", "\"\"", ""},
        {"preset", "\"" + repeat("p", 65) + "\"", "preset must be a short string"},
        {"preset", std::nullopt, "preset must be a short string"},
        {"seed", "4294967295", ""},
        {"seed", "7.0", ""},
        {"seed", "4294967296", "seed must be a uint32"},
        {"seed", "-1", "seed must be a uint32"},
        {"seed", "1.5", "seed must be a uint32"},
        {"seed", "null", "seed must be a uint32"},
        {"config", "null", "config must be an object"},
        {"config", "[]", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shape(c.pointer, c.value), c.error)
            << c.pointer << " = " << c.value.value_or("-");
}

TEST(RequestCanonical, ConfigAndPresetRules) {
    std::string advanced33 = "{";
    for (int i = 0; i < 33; ++i)
        advanced33 += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
    advanced33 += "}";
    std::string advanced32 = advanced33;
    advanced32.replace(advanced32.find(",\"k32\":1"), 8, "");
    struct Case {
        const char* pointer;
        std::string value;
        const char* error;
    };
    const Case cases[] = {
        {"preset", "\"\"", "preset must be a resolved profile id"},
        {"preset", "\"-x\"", "preset must be a resolved profile id"},
        {"preset", "\"Studio_2.b-c\"", ""},
        {"config", "[]", ""},
        {"config", "[1]", "config.0 is not a v2 engine control"},
        {"config", R"({"steps":4})", "config.steps is not a v2 engine control"},
        {"config", R"({"keyscale":3,"bpm":"x"})", "config.keyscale must be a string"},
        {"config", R"({"bpm":"x"})", "config.bpm must be a number"},
        {"config", R"({"advanced":[]})", "config.advanced must be an object"},
        {"config", "{\"advanced\":" + advanced32 + "}", ""},
        {"config", "{\"advanced\":" + advanced33 + "}", "config.advanced has too many controls"},
        {"config", R"({"advanced":{"Upper":true}})", ""},
        {"config", R"({"advanced":{"-bad":true}})", "config.advanced.-bad is not a control id"},
        {"config", "{\"advanced\":{\"s\":\"" + repeat("x", 129) + "\"}}",
         "config.advanced.s must be a boolean, number, or short string"},
        {"lyrics", "3", "lyrics must be a string"},
        {"operation", "\"audio.loop\"", ""},
        {"operation", "\"music.cover\"", "operation must be music.generate or audio.loop"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonical(c.pointer, c.value), c.error) << c.pointer << " = " << c.value;
}

TEST(RequestHelpers, IdsAndSeeds) {
    EXPECT_TRUE(id_like("a"));
    EXPECT_TRUE(id_like("9-x.y_z"));
    EXPECT_FALSE(id_like(""));
    EXPECT_FALSE(id_like("_a"));
    EXPECT_FALSE(id_like("a b"));
    EXPECT_TRUE(is_uint32_value(json("-0.0")));
    EXPECT_FALSE(is_uint32_value(json("\"1\"")));
}

// A descriptor with a generate operation (integer "steps" 1..8, "mode" enum, "guidance" number
// 0..0.5, bpm and keyscale, duration 10..240, seed uint32) and a cover operation.
EngineDescriptorV2 descriptor() {
    auto parsed = quarn_engine_api::v2::parse_engine_descriptor_v2(
        json(quarn_engine_api::testing::descriptor_text()));
    EXPECT_TRUE(parsed);
    return *parsed;
}

GenerateRequest request(std::string preset = "studio") {
    GenerateRequest r;
    r.prompt = "warm";
    r.duration_sec = 30.0;
    r.preset = std::move(preset);
    return r;
}

TEST(RequestResolution, ProfileControlsAndSeed) {
    const auto d = descriptor();
    auto r = request("unknown");
    quarn_contract::engine::GenerateConfig config;
    config.bpm = 90;
    config.time_signature = "3/4"; // not honoured by the operation
    config.advanced = quarn_contract::engine_info::AdvancedValues{
        {"steps", {quarn_json::Finite(3.0)}}, {"nobody", {true}}};
    r.config = config;
    auto resolved = resolve_v2_request(r, d);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->preset, "studio");
    ASSERT_TRUE(resolved->config);
    EXPECT_EQ(resolved->config->bpm, 90.0);
    EXPECT_FALSE(resolved->config->time_signature);
    ASSERT_TRUE(resolved->config->advanced);
    EXPECT_EQ(resolved->config->advanced->size(), 1u);
    ASSERT_TRUE(resolved->seed);
    EXPECT_TRUE(resolved->extra.empty());
    auto again = resolve_v2_request(r, d);
    EXPECT_NE(again->seed, resolved->seed);

    auto bare = request();
    quarn_contract::engine::GenerateConfig dropped;
    dropped.time_signature = "4/4";
    bare.config = dropped;
    bare.seed = 9;
    auto plain = resolve_v2_request(bare, d);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->config);
    EXPECT_EQ(plain->seed, 9u);
}

TEST(RequestResolution, Refusals) {
    const auto d = descriptor();
    auto advanced = [&](std::string id, quarn_contract::engine_info::ScalarValue v) {
        auto r = request();
        quarn_contract::engine::GenerateConfig c;
        c.advanced = quarn_contract::engine_info::AdvancedValues{{id, {v}}};
        r.config = c;
        auto out = resolve_v2_request(r, d);
        return out ? std::string() : out.error();
    };
    EXPECT_EQ(advanced("steps", quarn_json::Finite(3.5)), "Steps: must be a whole number");
    EXPECT_EQ(advanced("steps", quarn_json::Finite(11.0)), "Steps: must be 1 through 8");
    EXPECT_EQ(advanced("steps", std::string("3")), "Steps: must be a number");
    EXPECT_EQ(advanced("guidance", quarn_json::Finite(0.75)), "Guidance: must be 0 through 0.5");
    EXPECT_EQ(advanced("mode", std::string("mid")), "Mode: must be one of low, high");
    EXPECT_EQ(advanced("loud", quarn_json::Finite(1.0)), "Loud: must be on or off");

    auto styled = request();
    quarn_contract::engine::GenerateConfig c;
    c.adapter = "lofi";
    styled.config = c;
    EXPECT_EQ(resolve_v2_request(styled, d).error(),
              "this engine does not support styles \u2014 clear the style and try again");
    auto long_take = request();
    long_take.duration_sec = 300.0;
    EXPECT_EQ(resolve_v2_request(long_take, d).error(),
              "this engine renders 10 through 240 seconds \u2014 adjust the length");
    auto loop = request();
    loop.extra["operation"] = "audio.loop";
    EXPECT_EQ(resolve_v2_request(loop, d).error(), "this engine does not declare audio.loop");
    auto cover = request();
    cover.extra["operation"] = "music.cover";
    EXPECT_EQ(resolve_v2_request(cover, d).error(),
              "operation must be music.generate or audio.loop");
}

TEST(RecipeBuilding, ResolvedRequestBecomesACheckedRecipe) {
    const auto d = descriptor();
    const RecipeContext ctx{"engine-v2:vx.two", "1.0.0", std::string(64, 'a'), d};
    auto r = request();
    r.lyrics = "[verse] la"; // never carried into the recipe
    r.seed = 42;
    quarn_contract::engine::GenerateConfig c;
    c.bpm = 120;
    c.keyscale = "C major";
    r.config = c;
    auto recipe = build_recipe(r, ctx);
    ASSERT_TRUE(recipe) << recipe.error();
    EXPECT_EQ(recipe->provider_id, "engine-v2:vx.two");
    EXPECT_EQ(recipe->profile_id, "studio");
    EXPECT_EQ(recipe->target_duration_sec, 30.0);
    EXPECT_EQ(recipe->seed, 42u);
    EXPECT_FALSE(recipe->lyrics);
    EXPECT_TRUE(recipe->inputs.empty());
    ASSERT_TRUE(recipe->common);
    EXPECT_EQ(recipe->common->keyscale, "C major");

    auto undeclared = build_recipe(request("draft"), ctx);
    ASSERT_FALSE(undeclared);
    EXPECT_EQ(undeclared.error(),
              "engine recipe rejected: recipe.profileId: not declared for music.generate");
}

} // namespace

} // namespace request_test
