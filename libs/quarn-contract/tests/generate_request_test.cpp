#include "quarn_contract/engine.hpp"

#include "quarn_test/expected.hpp"
#include "record_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace generate_request_test {

namespace {

using namespace quarn_contract::engine;
using quarn_contract::engine_info::AdvancedValue;
using quarn_contract::engine_info::kAdvancedValueMismatch;
using quarn_json::Finite;
using record_test::from_json;
using record_test::rewritten;
using record_test::value_error;

TEST(GenerateRequest, MinimalRequestKeepsOnlyItsThreeKeys) {
    auto r = from_json<GenerateRequest>(R"({"prompt":"p","durationSec":30,"preset":"q"})");
    ASSERT_OK(r);
    EXPECT_FALSE(r->lyrics);
    EXPECT_FALSE(r->seed);
    EXPECT_FALSE(r->config);
    EXPECT_TRUE(r->extra.empty());
    EXPECT_EQ(quarn_json::to_text(*r), R"({"prompt":"p","durationSec":30,"preset":"q"})");

    GenerateRequest built;
    built.prompt = "p";
    built.duration_sec = 12.5;
    built.preset = "q";
    built.seed = 7;
    built.lyrics = "la";
    EXPECT_EQ(quarn_json::to_text(built),
              R"({"prompt":"p","lyrics":"la","durationSec":12.5,"seed":7,"preset":"q"})");
}

TEST(GenerateRequest, DurationIsAnyNumberWrittenByTheRendererRule) {
    EXPECT_EQ(rewritten<GenerateRequest>(R"({"prompt":"","durationSec":30.0,"preset":""})"),
              R"({"prompt":"","durationSec":30,"preset":""})");
    EXPECT_EQ(rewritten<GenerateRequest>(R"({"prompt":"","durationSec":-0.0,"preset":""})"),
              R"({"prompt":"","durationSec":0,"preset":""})");
    // A non-finite length cannot be put into a request, so "durationSec": null is never written;
    // a document that holds it anyway is refused.
    EXPECT_FALSE(Finite::make(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(value_error<GenerateRequest>(R"({"prompt":"","durationSec":null,"preset":""})"),
              "invalid type: unit value, expected f64");
}

TEST(GenerateRequest, SeedsFollowTheRendererIntegerRule) {
    struct Case {
        const char* seed;
        std::optional<std::uint32_t> value;
        const char* error;
    } cases[] = {
        {"7", 7, nullptr},
        {"7.0", 7, nullptr},
        {"-0.0", 0, nullptr},
        {"4294967295", 4294967295u, nullptr},
        {"4.294967295e9", 4294967295u, nullptr},
        {"null", std::nullopt, nullptr},
        {"4294967296", std::nullopt, "expected an unsigned integer, got 4294967296"},
        {"-1", std::nullopt, "expected an unsigned integer, got -1"},
        {"7.5", std::nullopt, "expected an unsigned integer, got 7.5"},
        {"1e-7", std::nullopt, "expected an unsigned integer, got 0.0000001"},
        {"1e21", std::nullopt, "expected an unsigned integer, got 1000000000000000000000"},
        {"18446744073709551615", std::nullopt,
         "expected an unsigned integer, got 18446744073709552000"},
        {"\"7\"", std::nullopt, "invalid type: string \"7\", expected f64"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected f64"},
        {"[]", std::nullopt, "invalid type: sequence, expected f64"},
    };
    for (const auto& c : cases) {
        for (const char* key : {"seed", "lmSeed"}) {
            const std::string doc = std::string(R"({"prompt":"p","durationSec":1,"preset":"q",)") +
                                    (std::string_view(key) == "seed"
                                         ? R"("seed":)" + std::string(c.seed)
                                         : R"("config":{"lmSeed":)" + std::string(c.seed) + "}") +
                                    "}";
            auto r = from_json<GenerateRequest>(doc);
            if (c.error) {
                ASSERT_FALSE(r) << doc;
                EXPECT_EQ(r.error().message, c.error) << doc;
                continue;
            }
            ASSERT_OK(r) << doc;
            const auto got = std::string_view(key) == "seed" ? r->seed : r->config->lm_seed;
            EXPECT_EQ(got, c.value) << doc;
        }
        // the reader on its own
        auto direct = de_opt_u32(record_test::parsed(c.seed));
        if (c.error) {
            ASSERT_FALSE(direct) << c.seed;
            EXPECT_EQ(direct.error().message, c.error);
        } else {
            ASSERT_TRUE(direct) << c.seed;
            EXPECT_EQ(*direct, c.value);
        }
    }
    EXPECT_EQ(
        rewritten<GenerateRequest>(
            R"({"prompt":"p","durationSec":1,"seed":7.0,"preset":"q","config":{"lmSeed":null}})"),
        R"({"prompt":"p","durationSec":1,"seed":7,"preset":"q","config":{}})");
}

TEST(GenerateRequest, MembersAreCheckedBeforeMissingKeys) {
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"durationSec":1})", "missing field `prompt`"},
        {R"({"prompt":"p","preset":"q"})", "missing field `durationSec`"},
        {R"({"prompt":"p","durationSec":1})", "missing field `preset`"},
        {R"({"lyrics":5,"durationSec":1,"preset":"q"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"Prompt":"p","durationSec":1,"preset":"q"})", "missing field `prompt`"},
        {R"({"prompt":"p","durationSec":"30","preset":"q"})",
         "invalid type: string \"30\", expected f64"},
        {R"({"prompt":"p","durationSec":1,"preset":"q","config":[]})",
         "invalid type: sequence, expected struct GenerateConfig"},
        {R"({"prompt":"p","durationSec":1,"preset":"q","config":"x"})",
         "invalid type: string \"x\", expected struct GenerateConfig"},
        {R"(["p",null,1,null,"q"])", "invalid type: sequence, expected struct GenerateRequest"},
        {R"("p")", "invalid type: string \"p\", expected struct GenerateRequest"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_error<GenerateRequest>(c.doc), c.error) << c.doc;
}

TEST(GenerateRequest, UnnamedMembersSurviveAfterTheNamedKeys) {
    EXPECT_EQ(
        rewritten<GenerateRequest>(
            R"({"client":{"n":2.0},"prompt":"p","Prompt":"x","durationSec":1,"preset":"q","config":{"z":[1.50,3.0]}})"),
        R"({"prompt":"p","durationSec":1,"preset":"q","config":{"z":[1.5,3]},"client":{"n":2},"Prompt":"x"})");
    auto r =
        from_json<GenerateRequest>(R"({"Prompt":"x","prompt":"p","durationSec":1,"preset":"q"})");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->extra.contains("Prompt"));
    EXPECT_FALSE(r->extra.contains("prompt"));
}

TEST(GenerateConfig, KeysAreWrittenInTableOrder) {
    auto c = from_json<GenerateConfig>(R"({"lmSeed":7,"solver":"sde"})");
    ASSERT_OK(c);
    EXPECT_EQ(quarn_json::to_text(*c), R"({"solver":"sde","lmSeed":7})");

    GenerateConfig all;
    all.negative_prompt = "n";
    all.bpm = 120.0;
    all.keyscale = "C major";
    all.steps = 8;
    all.guidance = 7.5;
    all.solver = EngineSolver::Stork4;
    all.temperature = 0.85;
    all.rewrite_prompt = false;
    all.auto_lyrics = true;
    all.lm_model = "lm";
    all.synth_model = "s";
    all.time_signature = "4";
    all.shift = 3;
    all.adapter = "a";
    all.adapter_scale = 1;
    all.lm_seed = 0;
    all.advanced.emplace();
    const std::string text = quarn_json::to_text(all);
    EXPECT_EQ(
        text,
        R"({"negativePrompt":"n","bpm":120,"keyscale":"C major","steps":8,"guidance":7.5,"solver":"stork4","temperature":0.85,"rewritePrompt":false,"autoLyrics":true,"lmModel":"lm","synthModel":"s","timeSignature":"4","shift":3,"adapter":"a","adapterScale":1,"lmSeed":0,"advanced":{}})");
    auto back = quarn_json::from_text<GenerateConfig>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all);
}

TEST(GenerateConfig, ValuesOfTheWrongKindAreRefused) {
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"solver":"Euler"})",
         "unknown variant `Euler`, expected one of `euler`, `sde`, `dpm3m`, `stork4`"},
        {R"({"solver":3})", "invalid type: integer `3`, expected string or map"},
        {R"({"bpm":"120"})", "invalid type: string \"120\", expected f64"},
        {R"({"rewritePrompt":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"advanced":[]})", "invalid type: sequence, expected a map"},
        {R"({"advanced":{"x":null}})", kAdvancedValueMismatch.data()},
        {R"({"advanced":{"x":[1]}})", kAdvancedValueMismatch.data()},
        {R"({"advanced":{"x":{}}})", kAdvancedValueMismatch.data()},
        {R"([])", "invalid type: sequence, expected struct GenerateConfig"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_error<GenerateConfig>(c.doc), c.error) << c.doc;
    // an error inside the settings ends the read of the whole request, without a path
    EXPECT_EQ(
        value_error<GenerateRequest>(
            R"({"prompt":"p","durationSec":1,"preset":"q","config":{"advanced":{"x":null}}})"),
        kAdvancedValueMismatch);
    EXPECT_EQ(record_test::text_error<GenerateConfig>(R"({"advanced":{"x":[1, 2]}})"),
              std::string(kAdvancedValueMismatch) + " at line 1 column 23");
}

TEST(GenerateConfig, AdvancedValuesAreWrittenInByteOrderOfTheirIds) {
    auto c = from_json<GenerateConfig>(
        R"({"steps":8,"advanced":{"zeta":1,"b":0.25,"Z":"3","alpha":true,"é":false}})");
    ASSERT_OK(c);
    ASSERT_TRUE(c->advanced);
    EXPECT_EQ(c->advanced->at("zeta"), AdvancedValue{Finite(1.0)});
    EXPECT_EQ(c->advanced->at("Z"), AdvancedValue{std::string("3")});
    EXPECT_EQ(quarn_json::to_text(*c),
              R"({"steps":8,"advanced":{"Z":"3","alpha":true,"b":0.25,"zeta":1,"é":false}})");
    // non-finite settings are written as null and read back as absent
    GenerateConfig nan;
    nan.bpm = std::numeric_limits<double>::quiet_NaN();
    const std::string text = quarn_json::to_text(nan);
    EXPECT_EQ(text, R"({"bpm":null})");
    auto back = quarn_json::from_text<GenerateConfig>(text);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->bpm);
}

} // namespace

} // namespace generate_request_test
