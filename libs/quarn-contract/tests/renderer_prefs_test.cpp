#include "quarn_contract/renderer_prefs.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <string>

namespace renderer_prefs_test {

namespace {

using namespace quarn_contract::renderer_prefs;

std::string compact(const RendererPrefsDocument& d) {
    return quarn_json::to_string(write_document(d));
}

TEST(RendererPrefsDocument, MinimalDocumentGainsEmptyValues) {
    auto d = read_document(R"({"schemaVersion": 1})");
    ASSERT_OK(d);
    EXPECT_EQ(d->schema_version, 1u);
    EXPECT_TRUE(d->values.empty());
    EXPECT_EQ(compact(*d), R"({"schemaVersion":1,"values":{}})");
    // the default document is the same
    EXPECT_EQ(compact(RendererPrefsDocument{}), R"({"schemaVersion":1,"values":{}})");
}

TEST(RendererPrefsDocument, UnknownMembersAreKeptAfterValuesInTheirOrder) {
    auto d = read_document(
        R"({"z":5,"values":{"quarn.skin":"dark","b":[1,2]},"schemaVersion":7,"a":{"n":null}})");
    ASSERT_OK(d);
    EXPECT_EQ(d->schema_version, 7u);
    EXPECT_EQ(
        compact(*d),
        R"({"schemaVersion":7,"values":{"quarn.skin":"dark","b":[1,2]},"z":5,"a":{"n":null}})");
}

TEST(RendererPrefsDocument, RefusesMalformedDocuments) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"schemaVersion":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"values":{}})", "missing field `schemaVersion`"},
        {R"({"schemaVersion":1,"schemaVersion":1})", "duplicate field `schemaVersion`"},
        {R"({"schemaVersion":1,"values":{},"values":{}})", "duplicate field `values`"},
        {R"({"schemaVersion":1,"values":[]})", "invalid type: sequence, expected a map"},
        {R"({"schemaVersion":1,"values":"x"})", "invalid type: string \"x\", expected a map"},
        {R"([1,{}])", "invalid type: sequence, expected struct RendererPrefsDocument"},
        {R"(true)", "invalid type: boolean `true`, expected struct RendererPrefsDocument"},
        {R"({)", "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        auto d = read_document(c.text);
        ASSERT_FALSE(d) << c.text;
        EXPECT_EQ(d.error().message, c.message) << c.text;
        EXPECT_TRUE(d.error().has_position()) << c.text;
    }
}

TEST(RendererPrefsCheck, AllowsOnlyTheKnownKeysAndBoundedValues) {
    const std::string at_limit(kMaxValueBytes, 'x');
    const std::string over_limit(kMaxValueBytes + 1, 'x');
    struct Case {
        std::string key;
        std::optional<std::string> value;
        const char* rejection; // nullptr: accepted
    } cases[] = {
        {"quarn.skin", "dark", nullptr},
        {"quarn.skin.overrides", "{}", nullptr},
        {"quarn.display.v1", std::nullopt, nullptr},
        {"quarn.skin", at_limit, nullptr},
        {"quarn.skin", over_limit,
         "renderer preference value is too long (262145 bytes, max 262144)"},
        {"Quarn.skin", "dark", "unknown renderer preference: Quarn.skin"},
        {"", std::nullopt, "unknown renderer preference: "},
        {"quarn.skin ", "dark", "unknown renderer preference: quarn.skin "},
        // an unknown key is refused before its value is looked at
        {"other", over_limit, "unknown renderer preference: other"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        auto r = check_pref(c.key, value);
        if (c.rejection == nullptr) {
            EXPECT_TRUE(r) << c.key;
        } else {
            ASSERT_FALSE(r) << c.key;
            EXPECT_EQ(r.error().display(), c.rejection);
        }
    }
    // multi-byte characters count in bytes
    std::string two_byte;
    for (std::size_t i = 0; i < kMaxValueBytes / 2 + 1; ++i)
        two_byte += "\xc3\xa9";
    auto r = check_pref("quarn.skin", two_byte);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PrefRejection(PrefRejection::ValueTooLong{kMaxValueBytes + 2}));
}

TEST(RendererPrefsStringValues, KeepsOnlyStringsSortedByKey) {
    auto d = read_document(
        R"({"schemaVersion":1,"values":{"quarn.skin":"dark","quarn.display.v1":{"version":1},"b":"2","a":1,"A":"x"}})");
    ASSERT_OK(d);
    const StringValues expected{{"A", "x"}, {"b", "2"}, {"quarn.skin", "dark"}};
    EXPECT_EQ(string_values(*d), expected);
}

} // namespace

} // namespace renderer_prefs_test
