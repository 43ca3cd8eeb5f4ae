#include "quarn_contract/persona.hpp"
#include "quarn_contract/persona_request.hpp"
#include "quarn_contract/recipe.hpp"

#include "quarn_test/expected.hpp"
#include "record_support.hpp"

#include <gtest/gtest.h>

namespace recipe_persona_test {

namespace {

using namespace quarn_contract;
using persona::PersonaError;
using persona::PersonaV1;
using recipe::RecipeError;
using recipe::RecipeV1;

constexpr const char* kRecipe =
    R"({"schema":1,"engine":"vx.quarn.engine.acestep","model":"turbo","seed":42,"prompt":"dream pop","lyrics":"la","license":"CC-BY-4.0"})";

std::string recipe_error(std::string_view text) {
    auto r = recipe::parse_recipe(text);
    return r ? std::string() : r.error().display();
}

// A persona document with member `key` set to `value` (JSON text), or removed when null.
std::string persona_with(std::string_view key, const char* value) {
    auto v = record_test::parsed(
        std::string(
            R"({"schema":1,"id":"01hzy","name":"Night","createdAt":1700000000000,"sourceTrackId":"t1","styleChips":["dream","pop"],"lora":{"packId":"vx.a","version":"1.0.0"},"referenceClip":"reference.wav","seedPolicy":"fixed","vocalDescription":"airy","recipe":)") +
        kRecipe + R"(,"label":"keeps the feel, not a voice clone"})");
    if (value) {
        v.as_object()[key] = record_test::parsed(value);
    } else {
        v.as_object().erase(key);
    }
    return quarn_json::to_string(v);
}

std::string persona_error(std::string_view text) {
    auto r = persona::parse_persona(text);
    return r ? std::string() : r.error().display();
}

TEST(Recipe, ParsesAndWritesBack) {
    auto r = recipe::parse_recipe(kRecipe);
    ASSERT_OK(r);
    EXPECT_EQ(quarn_json::to_text(*r), kRecipe);
    auto no_lyrics = recipe::parse_recipe(
        R"({"schema":1,"engine":" e ","model":"","seed":4294967295,"prompt":"p","lyrics":null,"license":""})");
    ASSERT_OK(no_lyrics);
    EXPECT_EQ(no_lyrics->engine, " e "); // trimming is only a test
    EXPECT_EQ(
        quarn_json::to_text(*no_lyrics),
        R"({"schema":1,"engine":" e ","model":"","seed":4294967295,"prompt":"p","license":""})");
}

TEST(Recipe, RefusalsNameTheirReason) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"[1]", "NotJson"},
        {"\"x\"", "NotJson"},
        {"5", "NotJson"},
        {"{", "NotJson"},
        {"not json", "NotJson"},
        {"{}", "UnknownSchema(None)"},
        {R"({"schema":"1"})", "UnknownSchema(None)"},
        {R"({"schema":1.0})", "UnknownSchema(None)"},
        {R"({"schema":1e0})", "UnknownSchema(None)"},
        {R"({"schema":-1})", "UnknownSchema(None)"},
        {R"({"schema":-0})", "UnknownSchema(None)"},
        {R"({"schema":18446744073709551616})", "UnknownSchema(None)"},
        {R"({"schema":2,"bogus":true})", "UnknownSchema(Some(2))"},
        {R"({"schema":0})", "UnknownSchema(Some(0))"},
        {R"({"schema":1})", "Invalid(\"missing field `engine` at line 1 column 12\")"},
        {R"({"schema":1,"engine":"e","model":"m","seed":1,"prompt":"p","license":"l","notes":1})",
         "Invalid(\"unknown field `notes`, expected one of `schema`, `engine`, `model`, `seed`, "
         "`prompt`, `lyrics`, `license` at line 1 column 80\")"},
        {R"({"schema":1,"schema":1})", "Invalid(\"duplicate field `schema` at line 1 column 20\")"},
        {R"({"schema":1,"engine":"e","model":"m","seed":4294967296,"prompt":"p","license":"l"})",
         "Invalid(\"invalid value: integer `4294967296`, expected u32 at line 1 column 54\")"},
        {R"({"schema":1,"engine":"e","model":"m","seed":-1,"prompt":"p","license":"l"})",
         "Invalid(\"invalid value: integer `-1`, expected u32 at line 1 column 46\")"},
        {R"({"schema":1,"engine":" \t","model":"m","seed":1,"prompt":"p","license":"l"})",
         "Invalid(\"engine and prompt are required\")"},
        {R"({"schema":1,"engine":"e","model":"m","seed":1,"prompt":"\u3000","license":"l"})",
         "Invalid(\"engine and prompt are required\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recipe_error(c.text), c.error) << c.text;
}

TEST(Recipe, DiagnosticFormEscapesTheMessage) {
    RecipeError e{RecipeError::Kind::Invalid, std::nullopt,
                  std::string("a\\b\"c\td\re\nf") + std::string(1, '\0') + "\x01\x7f\xc2\x85é"};
    EXPECT_EQ(e.display(), "Invalid(\"a\\\\b\\\"c\\td\\re\\nf\\0\\u{1}\\u{7f}\\u{85}é\")");
}

TEST(Recipe, LooksLikePath) {
    struct Case {
        const char* text;
        bool path;
    } cases[] = {
        {"C:/a", true},        {"c:\\a", true},      {"C:", false},
        {"C:a", false},        {"x D:\\a", true},    {"(D:/x", true},
        {"xD:\\a", false},     {"9D:/a", false},     {"\\\\server\\s", true},
        {"~/beats", true},     {"~\\beats", true},   {"/Users/ann", true},
        {"/users/ann", false}, {"/homework", false}, {"/home/ann", true},
        {"file:///a", true},   {"", false},          {"a:/", true},
        {"ab:/", false},       {"é:/x", false},      {"é C:/x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recipe::looks_like_path(c.text), c.path) << c.text;
}

TEST(Persona, ParsesWritesAndRechecks) {
    const std::string text = persona_with("zzz", nullptr);
    auto p = persona::parse_persona(text);
    ASSERT_OK(p);
    EXPECT_EQ(persona::to_compact_text(*p), text);

    // without style adapter and reference clip: ten keys, styleChips then seedPolicy
    auto bare = persona::parse_persona(persona_with("lora", nullptr));
    ASSERT_TRUE(bare);
    bare->reference_clip.reset();
    bare->style_chips.clear();
    bare->created_at = -5;
    const auto v = quarn_json::to_value(*bare);
    EXPECT_EQ(v.as_object().size(), 10u);
    const std::string compact = persona::to_compact_text(*bare);
    EXPECT_NE(compact.find(R"("createdAt":-5,"sourceTrackId":"t1","styleChips":[],"seedPolicy")"),
              std::string::npos);
    EXPECT_TRUE(persona::parse_persona(compact));

    const std::string pretty = persona::to_pretty_text(*bare);
    EXPECT_EQ(pretty.substr(0, 33), "{\n  \"schema\": 1,\n  \"id\": \"01hzy\",");
    EXPECT_NE(pretty.find("\"styleChips\": [],"), std::string::npos);
    EXPECT_NE(pretty.find("\"createdAt\": -5,"), std::string::npos);
    EXPECT_NE(pretty.find("  \"recipe\": {\n    \"schema\": 1,\n    \"engine\""),
              std::string::npos);
    auto again = persona::parse_persona(pretty);
    ASSERT_OK(again);
    EXPECT_EQ(*again, *bare);
}

TEST(Persona, RefusalsComeInTheirOrder) {
    const std::string keys12 =
        "expected one of `schema`, `id`, `name`, `createdAt`, `sourceTrackId`, `styleChips`, "
        "`lora`, `referenceClip`, `seedPolicy`, `vocalDescription`, `recipe`, `label`";
    struct Case {
        std::string text;
        std::string error; // the display text, without the place in the text
    } cases[] = {
        {"[]", "persona is not a JSON object"},
        {"nope", "persona is not a JSON object"},
        {"{}", "persona has no schema"},
        {persona_with("schema", R"("1")"), "persona has no schema"},
        {persona_with("schema", "1.0"), "persona has no schema"},
        {R"({"schema":2,"bogus":1})", "unknown persona schema 2"},
        {persona_with("vocalDescription", nullptr),
         "invalid persona: missing field `vocalDescription`"},
        {persona_with("notes", "1"), "invalid persona: unknown field `notes`, " + keys12},
        {persona_with("seedPolicy", R"("Fixed")"),
         "invalid persona: unknown variant `Fixed`, expected `fixed` or `random`"},
        {persona_with("lora", R"({"packId":"a"})"), "invalid persona: missing field `version`"},
        {persona_with("id", R"("   ")"), "invalid persona: id and name are required"},
        {persona_with("name", R"("")"), "invalid persona: id and name are required"},
        {persona_with("label", R"("keeps the feel, not a voice clone ")"),
         "invalid persona: label must be the honest persona label"},
        {persona_with(
             "recipe",
             R"({"schema":2,"engine":"e","model":"m","seed":1,"prompt":"p","license":"l"})"),
         "invalid persona: UnknownSchema(Some(2))"},
        {persona_with(
             "recipe",
             R"({"schema":1,"engine":"e","model":"m","seed":1,"prompt":" ","license":"l"})"),
         "invalid persona: Invalid(\"engine and prompt are required\")"},
        {persona_with(
             "recipe",
             R"({"schema":1,"engine":"e","model":"m","seed":1,"prompt":"p","license":"l","x":1})"),
         "invalid persona: unknown field `x`, expected one of `schema`, `engine`, `model`, `seed`, "
         "`prompt`, `lyrics`, `license`"},
        {persona_with("createdAt", "9223372036854775808"),
         "invalid persona: invalid value: integer `9223372036854775808`, expected i64"},
    };
    for (const auto& c : cases) {
        std::string got = persona_error(c.text);
        // the strict reader's refusals end with their place in the text
        if (const auto at = got.rfind(" at line ");
            at != std::string::npos && got.find("invalid persona: ") == 0)
            got.erase(at);
        EXPECT_EQ(got, c.error) << c.text;
    }
    EXPECT_TRUE(persona::parse_persona(persona_with("lora", "null")));
    EXPECT_TRUE(persona::parse_persona(persona_with("referenceClip", "null")));
    EXPECT_TRUE(persona::parse_persona(persona_with("createdAt", "-9223372036854775808")));
}

TEST(Persona, ReferenceClipMustBeAPlainName) {
    struct Case {
        const char* name;
        bool plain;
    } cases[] = {
        {"reference.wav", true},
        {"my clip.flac", true},
        {"...wav", true},
        {"é.wav", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../a.wav", false},
        {"dir/a.wav", false},
        {"C:a.wav", false},
        {"a\\b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(persona::is_plain_clip_name(c.name), c.plain) << c.name;
        if (c.plain) continue;
        const std::string clip = quarn_json::to_string(quarn_json::Value(c.name));
        EXPECT_EQ(persona_error(persona_with("referenceClip", clip.c_str())),
                  "invalid persona: referenceClip must be a plain file name")
            << c.name;
    }
    EXPECT_FALSE(persona::is_plain_clip_name(std::string_view("a\0b", 3)));
}

TEST(PersonaCreateRequest, ReadsStrictly) {
    using persona_request::PersonaCreateRequest;
    const std::string base =
        std::string(R"({"trackId":"t","name":"n","seedPolicy":"random","recipe":)") + kRecipe;
    auto r = record_test::from_json<PersonaCreateRequest>(base + "}");
    ASSERT_OK(r);
    EXPECT_TRUE(r->style_chips.empty());
    EXPECT_FALSE(r->include_clip);
    EXPECT_EQ(r->seed_policy, persona::SeedPolicy::Random);
    auto full = record_test::from_json<PersonaCreateRequest>(
        base +
        R"(,"styleChips":["a"],"lora":{"packId":"p","version":"v"},"vocalDescription":"d","includeClip":true})");
    ASSERT_OK(full);
    EXPECT_EQ(full->lora->pack_id, "p");
    EXPECT_EQ(record_test::value_error<PersonaCreateRequest>(
                  R"({"trackId":"t","name":"n","seedPolicy":"fixed"})"),
              "missing field `recipe`");
    EXPECT_EQ(record_test::value_error<PersonaCreateRequest>(base + R"(,"extra":1})"),
              "unknown field `extra`, expected one of `trackId`, `name`, `styleChips`, `lora`, "
              "`seedPolicy`, `vocalDescription`, `recipe`, `includeClip`");
    EXPECT_EQ(record_test::value_error<PersonaCreateRequest>("1"),
              "invalid type: integer `1`, expected struct PersonaCreateRequest");
}

} // namespace

} // namespace recipe_persona_test
