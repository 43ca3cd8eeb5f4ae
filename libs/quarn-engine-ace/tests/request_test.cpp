// Input rules, resolution against the engine's properties, canonical rules and the pair rules.
#include "quarn_engine_ace/comparison.hpp"
#include "quarn_engine_ace/props.hpp"
#include "quarn_engine_ace/request.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

namespace request_test {

namespace {

using namespace quarn_engine_ace;
using quarn_contract::engine::GenerateRequest;
using quarn_json::Value;

Value json(std::string_view text) {
    return *quarn_json::parse(text);
}

props::EngineProps engine() {
    auto p = props::parse_engine_props(json(
        R"({"models":{"lm":["lm-a"],"dit":["v15-turbo","v15-sft"],"embedding":["e"],"vae":["v"]},)"
        R"("adapters":["warm"],"default":{"lm_temperature":0.85,"solver":"euler","timesignature":"4",)"
        R"("use_cot_caption":true,"adapter_scale":1},"presets":{"turbo":{"inference_steps":8,)"
        R"("guidance_scale":1,"shift":3},"sft":{"inference_steps":50,"guidance_scale":1,"shift":1}},)"
        R"("version":"1"})"));
    EXPECT_TRUE(p) << p.error();
    return *p;
}

GenerateRequest request(std::string_view text) {
    auto r = quarn_json::from_value<GenerateRequest>(json(text));
    EXPECT_TRUE(r);
    return *r;
}

TEST(RequestRules, InputRules) {
    const std::string base = R"("prompt":"p","durationSec":30,"preset":"turbo-validated")";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"[]", "generation request is invalid"},
        {"{" + base + "}", std::nullopt},
        {R"({"prompt":"  ","durationSec":30,"preset":"x"})",
         "generation request is invalid or too large"},
        {R"({"prompt":"p","durationSec":3.99,"preset":"x"})",
         "generation request is invalid or too large"},
        {R"({"prompt":"p","durationSec":240,"preset":"x"})", std::nullopt},
        {"{" + base + R"(,"seed":null})", "generation request is invalid or too large"},
        {"{" + base + R"(,"config":1})", "generation request config is invalid"},
        {"{" + base + R"(,"config":{"advanced":{}}})",
         "generation request config has unknown fields"},
        {"{" + base + R"(,"config":{"keyscale":null}})", std::nullopt},
        {"{" + base + R"(,"config":{"steps":1000.5}})",
         "generation request config is invalid or too large"},
        {"{" + base + R"(,"config":{"solver":"heun"}})",
         "generation request config is invalid or too large"},
        {"{" + base + R"(,"unknownTop":1})", std::nullopt},
        {"{" + base + R"(,"lyrics":")" + std::string(32'769, 'l') + "\"}",
         "generation request is invalid or too large"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(request::generation_request_error(json(text)), expected) << text;
    // 49,152 serialised bytes pass; one more does not.
    const std::string head = R"({"prompt":"p","durationSec":30,"preset":"x","pad":")";
    std::string fits = head + std::string(49'152 - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(fits.size(), 49'152u);
    EXPECT_EQ(request::generation_request_error(json(fits)), std::nullopt);
    fits.insert(head.size(), "a");
    EXPECT_EQ(request::generation_request_error(json(fits)), "generation request is too large");
}

TEST(RequestRules, ResolutionFillsEverySettingAndBothSeeds) {
    std::vector<double> draws{11, 22};
    request::SeedSource seeds = [&] {
        const double d = draws.front();
        draws.erase(draws.begin());
        return d;
    };
    auto r = request::resolve_generation_request(
        request(
            R"({"prompt":"  hi  ","lyrics":"  la  ","durationSec":30,"preset":"turbo-validated",)"
            R"("config":{"shift":0,"timeSignature":" 3 ","keyscale":"  "}})"),
        engine(), seeds);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(
        quarn_json::to_string(quarn_json::to_value(*r)),
        R"({"prompt":"hi","lyrics":"  la  ","durationSec":30,"seed":11,"preset":"turbo-validated",)"
        R"("config":{"steps":8,"guidance":1,"solver":"euler","temperature":0.85,"rewritePrompt":true,)"
        R"("autoLyrics":false,"lmModel":"lm-a","synthModel":"v15-turbo","timeSignature":"3",)"
        R"("shift":3,"adapterScale":1,"lmSeed":22}})");
    EXPECT_EQ(request::canonical_request_error(quarn_json::to_value(*r)), std::nullopt);
}

TEST(RequestRules, ResolutionRefusals) {
    request::SeedSource seeds = [] { return 5.0; };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"prompt":"p","durationSec":30,"preset":"nope"})",
         "engine profile nope is unavailable"},
        {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"steps":12}})",
         "Turbo / 8 steps must be 8\xE2\x80\x93"
         "8"},
        {R"({"prompt":"p","durationSec":30,"preset":"turbo-expert","config":{"steps":21}})",
         "Turbo experiment steps must be 1\xE2\x80\x93"
         "20"},
        {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"shift":2}})",
         "Turbo / 8 shift is locked to 3"},
        {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"solver":"sde"}})",
         "Turbo / 8 solver is locked to euler"},
        {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"synthModel":"v15-sft"}})",
         "Turbo / 8 requires synthesis model v15-turbo"},
        {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"synthModel":"other"}})",
         "synthesis model is not installed"},
        {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"adapter":"cold"}})",
         "adapter is not installed"},
        {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"timeSignature":"Auto"}})",
         "beats per bar must be Auto, 2, 3, 4, or 6"},
    };
    for (const auto& [text, message] : cases) {
        auto r = request::resolve_generation_request(request(text), engine(), seeds);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message);
    }
    request::SeedSource bad = [] { return 1.5; };
    EXPECT_EQ(
        request::resolve_generation_request(
            request(
                R"({"prompt":"p","durationSec":30,"preset":"turbo-expert","config":{"shift":2,"solver":"sde"}})"),
            engine(), bad)
            .error(),
        "seed source did not return a uint32");
}

TEST(RequestRules, CanonicalRules) {
    EXPECT_EQ(
        request::canonical_request_error(json(R"({"prompt":"p","durationSec":30,"preset":"x"})")),
        "generation request seeds were not resolved");
    EXPECT_EQ(
        request::canonical_request_error(json(
            R"({"prompt":"p","durationSec":30,"seed":1,"preset":"turbo-validated","config":{"lmSeed":2}})")),
        "generation request was not canonically resolved");
}

TEST(ComparisonRules, PairChecks) {
    request::SeedSource seeds = [] { return 7.0; };
    auto control = *request::resolve_generation_request(
        request(R"({"prompt":"p","durationSec":30,"preset":"turbo-validated"})"), engine(), seeds);
    auto sft = *request::resolve_generation_request(
        request(R"({"prompt":"p","durationSec":30,"preset":"sft-experiment"})"), engine(), seeds);
    auto expert8 = *request::resolve_generation_request(
        request(R"({"prompt":"p","durationSec":30,"preset":"turbo-expert"})"), engine(), seeds);
    auto expert12 = *request::resolve_generation_request(
        request(R"({"prompt":"p","durationSec":30,"preset":"turbo-expert","config":{"steps":12}})"),
        engine(), seeds);
    EXPECT_EQ(comparison::comparison_recipe_error(control, sft), std::nullopt);
    EXPECT_EQ(comparison::comparison_recipe_error(control, expert8),
              "comparison candidate matches the control");
    EXPECT_EQ(comparison::comparison_recipe_error(control, expert12), std::nullopt);
    EXPECT_EQ(comparison::comparison_recipe_error(sft, control),
              "comparison control is not the validated Turbo recipe");
    auto other = sft;
    other.config->temperature = 0.5;
    EXPECT_EQ(comparison::comparison_recipe_error(control, other),
              "comparison candidates do not share one LM blueprint");
    EXPECT_TRUE(comparison::same_comparison_blueprint(control, sft));
    other = sft;
    other.config->lm_seed = 99;
    EXPECT_FALSE(comparison::same_comparison_blueprint(control, other));
}

} // namespace

} // namespace request_test
