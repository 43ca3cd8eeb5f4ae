// The rules every strict reader shares: key rules, duplicate rules, identifiers, the unsigned
// 32-bit rule, the typed pass and the request conversions.
#include "quarn_engine_api/js_json.hpp"
#include "quarn_engine_api/json.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api_test/support.hpp"
#include "quarn_json/record_codec.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <array>

namespace strict_rules_test {

namespace {

using namespace quarn_engine_api;
using quarn_engine_api::testing::repeat;
using quarn_json::Value;

Value doc(std::string_view text) {
    return quarn_engine_api::testing::json(text);
}

TEST(KeyRules, UnknownKeysInDocumentOrderAndRequiredKeysInListOrder) {
    constexpr std::array<std::string_view, 2> allowed{"id", "revision"};
    json::ErrorList errors;
    const Value unknown = doc(R"({"b": 1, "id": "x", "a": 2})");
    json::exact_keys(unknown.get_object(), allowed, "p", errors);
    EXPECT_EQ(errors, (json::ErrorList{"p.b: unknown field", "p.a: unknown field"}));

    errors.clear();
    json::require_keys(doc("{}").get_object(), allowed, "descriptor.models[0]", errors);
    EXPECT_EQ(errors, (json::ErrorList{"descriptor.models[0].id: field is required",
                                       "descriptor.models[0].revision: field is required"}));

    errors.clear();
    json::require_keys(doc(R"({"id": null, "revision": "r"})").get_object(), allowed, "p", errors);
    EXPECT_TRUE(errors.empty()) << "null counts as present";
}

TEST(DuplicateRules, UniqueIdsReportsOnceAndHasDuplicatesComparesJsonValues) {
    const std::vector<std::string> ids{"a", "b", "a", "b", "a"};
    json::ErrorList errors;
    json::unique_ids(ids, "p.models", errors);
    EXPECT_EQ(errors, (json::ErrorList{"p.models: duplicate ids"}));
    errors.clear();
    json::unique_ids(std::vector<std::string>{"a", "b"}, "p", errors);
    json::unique_ids(std::vector<std::string>{}, "p", errors);
    EXPECT_TRUE(errors.empty());

    struct Case {
        const char* list;
        bool duplicates;
    } cases[] = {
        {"[1, 1.0]", false},
        {R"(["wav", "wav"])", true},
        {R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])", true},
        {R"([{"a": 1}, {"a": 1.0}])", false},
        {"[]", false},
        {"[null]", false},
        {"[null, null]", true},
        {"[-1, -1]", true},
        {R"([[1, 2], [2, 1]])", false},
    };
    for (const auto& c : cases) {
        const Value v = doc(c.list);
        const auto& a = v.get_array();
        EXPECT_EQ(json::has_duplicates({a.data(), a.size()}), c.duplicates) << c.list;
    }
}

TEST(ValidId, AsciiIdentifierUpToTheMaximum) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"a", true},    {"0.9_beta-1", true}, {repeat("a", 64), true}, {repeat("a", 65), false},
        {"", false},    {"-a", false},        {".a", false},           {"a b", false},
        {"a/b", false}, {"\u00e9", false},    {"a\u00e9", false},
    };
    for (const auto& c : cases) {
        const Value v(c.text);
        EXPECT_EQ(v2::valid_id(&v, 64), c.ok) << c.text;
    }
    const Value number(5);
    EXPECT_FALSE(v2::valid_id(&number, 64));
    EXPECT_FALSE(v2::valid_id(nullptr, 64));
}

TEST(DeU32, WholeNumbersWithinRange) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
        const char* error;
    } cases[] = {
        {"7", 7, ""},
        {"7.0", 7, ""},
        {"7e0", 7, ""},
        {"0", 0, ""},
        {"-0.0", 0, ""},
        {"4294967295", 4294967295u, ""},
        {"4294967296", {}, "expected an unsigned integer, got 4294967296"},
        {"7.5", {}, "expected an unsigned integer, got 7.5"},
        {"-1", {}, "expected an unsigned integer, got -1"},
        {"18446744073709551615", {}, "expected an unsigned integer, got 18446744073709552000"},
        {R"("7")", {}, "invalid type: string \"7\", expected f64"},
        {"null", {}, "invalid type: null, expected f64"},
        {"true", {}, "invalid type: boolean `true`, expected f64"},
    };
    for (const auto& c : cases) {
        auto r = json::de_u32(doc(c.text));
        if (c.value) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

TEST(DeU32, OptionalFormTakesNullAsAbsent) {
    auto null = json::de_opt_u32(Value(nullptr));
    ASSERT_TRUE(null);
    EXPECT_FALSE(*null);
    auto three = json::de_opt_u32(Value(3));
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, 3u);
    auto text = json::de_opt_u32(Value("3"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "invalid type: string \"3\", expected f64");
}

TEST(TypedPass, StructuralMessagesWinAndReaderFailuresGetThePath) {
    const Value model = doc(R"({"id": "base", "revision": 5})");
    auto kept = v2::typed<v2::EngineModelV2>(model, "p", {"p.x: unknown field"});
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), (json::ErrorList{"p.x: unknown field"}));

    auto failed = v2::typed<v2::EngineModelV2>(model, "p.models[0]", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              (json::ErrorList{"p.models[0]: invalid type: integer `5`, expected a string"}));

    auto read = v2::typed<v2::EngineModelV2>(doc(R"({"id": "a", "revision": "b"})"), "p", {});
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (v2::EngineModelV2{"a", "b"}));
}

TEST(JsNumbers, DoublesBecomeRendererNumbers) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2.0", "2"},
        {"-0.0", "0"},
        {"2.5", "2.5"},
        {"1e21", "1e+21"},
        {"1e20", "1e+20"},
        {"5", "5"},
        {"-3.0", "-3"},
        {R"({"b": 1.0, "a": [2.0, "x", null, true]})", R"({"b":1,"a":[2,"x",null,true]})"},
    };
    for (const auto& c : cases) {
        const Value out = quarn_json::renderer_copy(doc(c.in));
        EXPECT_EQ(quarn_json::to_string(out), std::string(c.out)) << c.in;
    }
    // Kinds matter, not only the text: 1e20 stays a double, 2.0 becomes an integer.
    EXPECT_TRUE(quarn_json::renderer_copy(doc("1e20")).is_double());
    EXPECT_TRUE(quarn_json::renderer_copy(doc("2.0")).is_uint64());
}

TEST(RequestConversion, DecodeRefusesWithThePrefixAndEncodeUsesRendererNumbers) {
    struct Case {
        const char* in;
        const char* error;
    } refused[] = {
        {"[]", "generation request is invalid: invalid type: sequence, expected struct "
               "GenerateRequest"},
        {"null", "generation request is invalid: invalid type: null, expected struct "
                 "GenerateRequest"},
        {R"({"prompt": "x", "durationSec": 30})",
         "generation request is invalid: missing field `preset`"},
        {R"({"prompt": "x", "durationSec": 30, "preset": "p", "seed": 1.5})",
         "generation request is invalid: expected an unsigned integer, got 1.5"},
    };
    for (const auto& c : refused) {
        auto r = js_json::decode_request(doc(c.in));
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_FALSE(r.error().code);
    }

    auto request = js_json::decode_request(doc(
        R"({"preset": "turbo", "prompt": "p", "durationSec": 30.0, "seed": 7.0,
            "config": {"bpm": 120.0, "steps": 8.5}, "extra": 1.0})"));
    ASSERT_TRUE(request) << request.error().message;
    auto encoded = js_json::encode_request(*request);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(quarn_json::to_string(*encoded),
              R"({"prompt":"p","durationSec":30,"seed":7,"preset":"turbo",)"
              R"("config":{"bpm":120,"steps":8.5},"extra":1})");
}

} // namespace

} // namespace strict_rules_test
