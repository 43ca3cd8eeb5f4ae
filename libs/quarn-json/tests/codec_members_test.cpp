#include "codec_color.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/enum_content.hpp"
#include "quarn_json/finite.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace codec_test {

namespace {

using namespace quarn_json;

// A flat JSON object over nested structs: the stored form of a view plus the store's own keys.
struct Details {
    std::string title;
    std::optional<std::string> note;
    bool operator==(const Details&) const = default;
};
struct Card {
    Details details;
    std::int64_t at = 0;
    bool operator==(const Card&) const = default;
};
struct StoredCard {
    std::string id;
    Card card;
    std::string path;
    bool operator==(const StoredCard&) const = default;
    static constexpr std::string_view json_name = "StoredCard";
    static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("id", &StoredCard::id),
            field("title", &StoredCard::card, &Card::details, &Details::title),
            field("path", &StoredCard::path),
            field("note", &StoredCard::card, &Card::details, &Details::note),
            field("at", &StoredCard::card, &Card::at).defaulted()};
    }
};

TEST(Codec, NestedMembersAreFlatKeys) {
    auto c = from_text<StoredCard>(R"({"path":"/p","note":null,"id":"x","title":"t","other":1})");
    ASSERT_OK(c);
    EXPECT_EQ(c->card.details.title, "t");
    EXPECT_FALSE(c->card.details.note);
    EXPECT_EQ(c->card.at, 0);
    EXPECT_EQ(c->path, "/p");
    // written in table order, interleaving the nested members with the outer ones
    c->card.details.note = "n";
    c->card.at = -5;
    EXPECT_EQ(to_text(*c), R"({"id":"x","title":"t","path":"/p","note":"n","at":-5})");
    auto again = from_value<StoredCard>(to_value(*c));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *c);

    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {R"({"id":"x","path":"/p"})", "missing field `title` at line 1 column 22"},
        {R"({"id":"x","title":1,"path":"/p"})",
         "invalid type: integer `1`, expected a string at line 1 column 19"},
        {R"({"id":"x","title":"a","title":"b","path":"/p"})",
         "duplicate field `title` at line 1 column 29"},
        {R"(["x","t"])",
         "invalid length 2, expected struct StoredCard with 5 elements at line 1 column 9"},
    };
    for (const auto& k : cases) {
        auto r = from_text<StoredCard>(k.text);
        ASSERT_FALSE(r) << k.text;
        EXPECT_EQ(r.error().display(), k.display);
    }
}

struct Ranked {
    std::map<Color, std::uint32_t> by_color;
    static constexpr std::string_view json_name = "Ranked";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("byColor", &Ranked::by_color)};
    }
};

TEST(Codec, MapsKeyedByEnumerationsFollowTheEnumerationOrder) {
    auto r = from_text<Ranked>(R"({"byColor":{"light":3,"red":1}})");
    ASSERT_OK(r);
    EXPECT_EQ(r->by_color.size(), 2u);
    EXPECT_EQ(to_text(*r), R"({"byColor":{"red":1,"light":3}})");
    EXPECT_EQ(to_text(Ranked{}), R"({"byColor":{}})");
    auto repeated = from_text<Ranked>(R"({"byColor":{"red":1,"red":2}})");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->by_color.at(Color::Red), 2u);

    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {R"({"byColor":{"blue":1}})",
         "unknown variant `blue`, expected one of `red`, `dark-blue`, `light` at line 1 column 18"},
        {R"({"byColor":{"red":-1}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {R"({"byColor":["red"]})", "invalid type: sequence, expected a map at line 1 column 11"},
    };
    for (const auto& c : cases) {
        auto bad = from_text<Ranked>(c.text);
        ASSERT_FALSE(bad) << c.text;
        EXPECT_EQ(bad.error().display(), c.display);
    }
}

struct Seconds {
    Finite seconds;
    static constexpr std::string_view json_name = "Seconds";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("seconds", &Seconds::seconds)};
    }
};

TEST(Codec, FiniteNumbersAlwaysWriteANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        const char* text;
    } cases[] = {{1800.0, R"({"seconds":1800})"}, {0.25, R"({"seconds":0.25})"},
                 {nan, R"({"seconds":0})"},       {inf, R"({"seconds":0})"},
                 {-inf, R"({"seconds":0})"},      {-0.0, R"({"seconds":0})"}};
    for (const auto& c : cases) {
        Seconds m;
        m.seconds = Finite::or_zero(c.in);
        const std::string text = to_text(m);
        EXPECT_EQ(text, c.text) << c.in;
        // whatever it was built from, the written record reads back
        auto back = from_text<Seconds>(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->seconds.value(), Finite::or_zero(c.in).value());
    }
    EXPECT_EQ(Finite::clamp(150, 0, 100).value(), 100);
    EXPECT_EQ(Finite::clamp(-3, 0, 100).value(), 0);
    EXPECT_EQ(Finite::clamp(nan, 0, 100).value(), 0);
    EXPECT_EQ(Finite::clamp(inf, 0, 100).value(), 100);
    EXPECT_EQ(Finite::clamp(42.5, 0, 100).value(), 42.5);

    auto null_read = from_text<Seconds>(R"({"seconds":null})");
    ASSERT_FALSE(null_read);
    EXPECT_EQ(null_read.error().message, "invalid type: unit value, expected f64");
    // only a value built in code can hold an infinity; reading it is refused, not clamped
    Object o;
    o.emplace("seconds", inf);
    auto from_built = from_value<Seconds>(Value(o));
    ASSERT_FALSE(from_built);
    EXPECT_EQ(from_built.error().message,
              "invalid value: floating point `inf`, expected a finite f64");
}

// Texts quoted in messages stay on one line, whichever module quotes them.
TEST(Codec, DebugStringEscapesQuotesBackslashesAndControls) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\\b\tc\x01\u0085", R"("a\\b\tc\u{1}\u{85}")"},
        {std::string("a\\b\"c\td\re\nf") + std::string(1, '\0') + "\x01\x7f\xc2\x85\xc3\xa9",
         "\"a\\\\b\\\"c\\td\\re\\nf\\0\\u{1}\\u{7f}\\u{85}\xc3\xa9\""},
        {"\x1f\xc2\x9f\xc2\xa0", "\"\\u{1f}\\u{9f}\xc2\xa0\""}, // U+00A0 is not a control
        {"\u3000\u2028", "\"\u3000\u2028\""},
        {"\xff\x80 \xe2\x82", "\"\xff\x80 \xe2\x82\""}, // malformed bytes are kept as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debug_string(c.text), c.quoted) << c.text;
        std::string out = "x";
        append_debug_string(out, c.text);
        EXPECT_EQ(out, "x" + c.quoted);
    }
    // the wrong-type error quotes a string found in the same way
    EXPECT_EQ(from_value<bool>(Value("a\"\n\u0085")).error().message,
              "invalid type: string \"a\\\"\\n\\u{85}\", expected a boolean");
}

} // namespace

} // namespace codec_test
