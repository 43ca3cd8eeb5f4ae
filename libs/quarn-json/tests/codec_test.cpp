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

struct Inner {
    std::uint8_t level = 0;
    std::optional<std::string> label;
    static constexpr std::string_view json_name = "Inner";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("level", &Inner::level),
                                  field("label", &Inner::label).null_when_absent()};
    }
};

struct Sample {
    std::string name;
    double gain = 0;
    std::optional<std::uint32_t> count;
    std::vector<std::string> tags;
    Color color = Color::Red;
    Inner inner;
    bool flag = true;
    static constexpr std::string_view json_name = "Sample";
    static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("name", &Sample::name),
            field("gain", &Sample::gain),
            field("count", &Sample::count),
            field("tags", &Sample::tags)
                .defaulted()
                .omit_when([](const std::vector<std::string>& v) { return v.empty(); }),
            field("color", &Sample::color),
            field("inner", &Sample::inner),
            field("flag", &Sample::flag).defaulted(),
        };
    }
};

struct Strict {
    bool on = false;
    static constexpr std::string_view json_name = "Strict";
    static constexpr Unknown json_unknown = Unknown::Refuse;
    static constexpr auto json_fields() { return quarn_json::Fields{field("on", &Strict::on)}; }
};

struct Open {
    std::string id;
    Object extra;
    static constexpr std::string_view json_name = "Open";
    static constexpr Unknown json_unknown = Unknown::Keep;
    static constexpr auto json_fields() { return quarn_json::Fields{field("id", &Open::id)}; }
};

struct ObjectOnly {
    bool on = false;
    static constexpr std::string_view json_name = "ObjectOnly";
    static constexpr bool json_positional = false;
    static constexpr auto json_fields() { return quarn_json::Fields{field("on", &ObjectOnly::on)}; }
};

struct Checked {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    static constexpr std::string_view json_name = "Checked";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("low", &Checked::low), field("high", &Checked::high)};
    }
    static std::optional<std::string> json_check(const Checked& c) {
        if (c.low > c.high) return "low above high";
        return std::nullopt;
    }
};

// Read straight from text by the reader's own rules: surplus array values are trailing characters.
struct Pair {
    std::string a;
    std::string b;
    static constexpr std::string_view json_name = "Pair";
    static constexpr LongArray json_long_array = LongArray::TrailingCharacters;
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("a", &Pair::a), field("b", &Pair::b)};
    }
};

struct Palette {
    std::map<Color, bool> enabled;
    std::map<std::string, std::string> names;
    std::map<std::string, Pair> pairs;
    static constexpr std::string_view json_name = "Palette";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("enabled", &Palette::enabled).defaulted(),
                                  field("names", &Palette::names).defaulted(),
                                  field("pairs", &Palette::pairs).defaulted()};
    }
};

const char* kGood =
    R"({"name":"n","gain":1.5,"color":"dark-blue","inner":{"level":3},"extra":[1,{"x":2}]})";

TEST(Codec, ReadsAndWritesInTableOrder) {
    auto s = from_text<Sample>(kGood);
    ASSERT_OK(s);
    EXPECT_EQ(s->name, "n");
    EXPECT_EQ(s->gain, 1.5);
    EXPECT_FALSE(s->count);
    EXPECT_TRUE(s->tags.empty());
    EXPECT_EQ(s->color, Color::Dark);
    EXPECT_EQ(s->inner.level, 3);
    EXPECT_TRUE(s->flag); // defaulted member keeps its initialiser
    EXPECT_EQ(
        to_text(*s),
        R"({"name":"n","gain":1.5,"color":"dark-blue","inner":{"level":3,"label":null},"flag":true})");

    s->count = 4;
    s->tags = {"a"};
    s->gain = 2.0; // written as the renderer writes it
    EXPECT_EQ(
        to_text(*s),
        R"({"name":"n","gain":2,"count":4,"tags":["a"],"color":"dark-blue","inner":{"level":3,"label":null},"flag":true})");

    // the same record from a parsed value reads alike
    auto v = parse(kGood);
    ASSERT_TRUE(v);
    auto again = from_value<Sample>(*v);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->color, Color::Dark);
}

TEST(Codec, ErrorsFromTextCarryThePlaceWhereReadingStopped) {
    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {R"({"gain":1})", "missing field `name` at line 1 column 10"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"name":"a","gain":"x"})",
         "invalid type: string \"x\", expected f64 at line 1 column 22"},
        {R"({"name":"a","gain":null})",
         "invalid type: unit value, expected f64 at line 1 column 23"},
        {R"({"name":"a","gain":1,"count":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 31"},
        {R"({"name":"a","gain":1,"count":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
        {R"({"name":"a","gain":1,"count":1.5})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 32"},
        {R"({"name":"a","gain":1,"color":"blue"})",
         "unknown variant `blue`, expected one of `red`, `dark-blue`, `light` at line 1 column 35"},
        {R"({"name":"a","gain":1,"color":7})",
         "invalid type: integer `7`, expected string or map at line 1 column 30"},
        {R"({"name":"a","gain":1,"color":{"red":null,"light":null}})",
         "invalid value: map, expected map with a single key at line 1 column 48"},
        {R"({"name":"a","gain":1,"color":"red","inner":{"level":256}})",
         "invalid value: integer `256`, expected u8 at line 1 column 55"},
        {R"({"name":"a","gain":1,"color":"red","inner":"x"})",
         "invalid type: string \"x\", expected struct Inner at line 1 column 46"},
        {R"("x\ny")", "invalid type: string \"x\\ny\", expected struct Sample at line 1 column 6"},
        {R"(true)", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        {R"(null)", "invalid type: unit value, expected struct Sample at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto s = from_text<Sample>(c.text);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().display(), c.display) << c.text;
    }
}

TEST(Codec, ErrorsFromValuesCarryNoPosition) {
    auto v = parse(R"({"name":5})");
    ASSERT_TRUE(v);
    auto s = from_value<Sample>(*v);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "invalid type: integer `5`, expected a string");
    EXPECT_FALSE(s.error().has_position());
}

TEST(Codec, EnumerationsReadTagsOrSingleKeyMaps) {
    struct Case {
        const char* text;
        std::optional<Color> color;
        const char* error;
    } cases[] = {
        {R"("light")", Color::Light, nullptr},
        {R"({"light":null})", Color::Light, nullptr},
        {R"("Light")", std::nullopt,
         "unknown variant `Light`, expected one of `red`, `dark-blue`, `light`"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"light":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
        {R"([])", std::nullopt, "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v);
        auto e = from_value<Color>(*v);
        if (c.color) {
            ASSERT_TRUE(e) << c.text;
            EXPECT_EQ(*e, *c.color);
        } else {
            ASSERT_FALSE(e) << c.text;
            EXPECT_EQ(e.error().display(), c.error);
        }
    }
    EXPECT_EQ(tag_of(Color::Dark), "dark-blue");
}

TEST(Codec, EnumerationsInBufferedContentReadNamesOrPositions) {
    struct Case {
        const char* text;
        std::optional<Color> color;
        const char* error;
    } cases[] = {
        {R"("dark-blue")", Color::Dark, nullptr},
        {"0", Color::Red, nullptr},
        {"2", Color::Light, nullptr},
        {"3", std::nullopt, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"("Light")", std::nullopt,
         "unknown variant `Light`, expected one of `red`, `dark-blue`, `light`"},
        {"-1", std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
        {"1.0", std::nullopt, "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"light":null})", std::nullopt, "invalid type: map, expected variant identifier"},
        {"null", std::nullopt, "invalid type: unit value, expected variant identifier"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v);
        ValueIn in(*v);
        auto e = read_enum_content<Color>(in);
        if (c.color) {
            ASSERT_TRUE(e) << c.text;
            EXPECT_EQ(*e, *c.color);
        } else {
            ASSERT_FALSE(e) << c.text;
            EXPECT_EQ(e.error().display(), c.error);
        }
    }
}

TEST(Codec, ArrayFormTakesValuesInDeclarationOrder) {
    auto s = from_text<Sample>(R"(["n", 2, null, ["t"], "red", [1]])");
    ASSERT_OK(s);
    EXPECT_EQ(s->tags, std::vector<std::string>{"t"});
    EXPECT_EQ(s->inner.level, 1);
    EXPECT_TRUE(s->flag);

    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        // "count" and "tags" have defaults, so the short-array error names "color"
        {R"(["n", 2])",
         "invalid length 4, expected struct Sample with 7 elements at line 1 column 8"},
        {R"([])", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
        {R"(["n", 2, null, [], "red", [1], false, 1, 2])",
         "invalid length 9, expected fewer elements in array at line 1 column 43"},
    };
    for (const auto& c : cases) {
        auto r = from_text<Sample>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.display) << c.text;
    }
    auto one = from_text<Strict>("[]");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "invalid length 0, expected struct Strict with 1 element");
}

TEST(Codec, UnknownKeysAreSkippedRefusedOrKept) {
    auto skipped = from_text<Sample>(kGood);
    EXPECT_TRUE(skipped);

    auto refused = from_text<Strict>(R"({"on":true,"off":false})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "unknown field `off`, expected `on` at line 1 column 16");

    auto kept = from_text<Open>(R"({"z":1.0,"id":"a","m":{"n":[2.0,3.5]},"z":2})");
    ASSERT_OK(kept);
    EXPECT_EQ(kept->id, "a");
    // named keys first, then the others in stored order with renderer numbers
    EXPECT_EQ(to_text(*kept), R"({"id":"a","z":2,"m":{"n":[2,3.5]}})");
    // records that keep other keys take no array form
    auto arr = from_text<Open>(R"(["a"])");
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().message, "invalid type: sequence, expected struct Open");
}

TEST(Codec, RecordsCanRefuseTheArrayForm) {
    EXPECT_TRUE(from_text<ObjectOnly>(R"({"on":true})"));
    auto arr = from_text<ObjectOnly>("[true]");
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().message, "invalid type: sequence, expected struct ObjectOnly");
    // and inside a list, where the element reader is the record's own
    auto list = from_text<std::vector<ObjectOnly>>(R"([{"on":false},[true]])");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().display(),
              "invalid type: sequence, expected struct ObjectOnly at line 1 column 14");
}

TEST(Codec, ChecksRunAfterReading) {
    EXPECT_TRUE(from_text<Checked>(R"({"low":1,"high":2})"));
    auto bad = from_text<Checked>(R"({"low":3,"high":2})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "low above high at line 1 column 18");
}

struct Measured {
    Finite value;
    std::optional<Finite> confidence;
    std::optional<std::string> note;
    std::uint32_t count = 0;
    static constexpr std::string_view json_name = "Measured";
    static constexpr ShortArray json_short_array = ShortArray::DefaultsOnly;
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("value", &Measured::value),
                                  field("confidence", &Measured::confidence).null_when_absent(),
                                  field("note", &Measured::note).defaulted(),
                                  field("count", &Measured::count).defaulted()};
    }
};

TEST(Codec, FiniteNumbersAreCheckedWhenBuilt) {
    EXPECT_FALSE(Finite::make(std::nan("")));
    EXPECT_FALSE(Finite::make(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(Finite::make(-2.5)->value(), -2.5);
    EXPECT_EQ(Finite::clamp(std::nan(""), -1, 1).value(), -1);
    EXPECT_EQ(Finite::clamp(-std::numeric_limits<double>::infinity(), -120, 0).value(), -120);
    EXPECT_EQ(Finite::clamp(7, 0, 1).value(), 1);
    EXPECT_EQ(Finite::clamp(0.25, 0, 1).value(), 0.25);

    Measured m{0.5, Finite(1), std::nullopt, 3};
    EXPECT_EQ(to_text(m), R"({"value":0.5,"confidence":1,"count":3})");
    auto back = from_text<Measured>(to_text(m));
    ASSERT_OK(back);
    EXPECT_EQ(back->value, 0.5);
    EXPECT_EQ(back->confidence->value(), 1.0);

    // a value built in code can hold infinity; the reader still refuses it
    Object o;
    o.emplace("value", std::numeric_limits<double>::infinity());
    auto inf = from_value<Measured>(Value(o));
    ASSERT_FALSE(inf);
    EXPECT_EQ(inf.error().message, "invalid value: floating point `inf`, expected a finite f64");
    auto text = from_text<Measured>(R"({"value":null})");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "invalid type: unit value, expected f64");
}

TEST(Codec, ShortArraysCanRequireOptionalMembers) {
    struct Case {
        const char* text;
        const char* error; // nullptr: reads
    } cases[] = {
        {R"([1.5, null])", nullptr},
        {R"([1.5, 0.5, "n", 2])", nullptr},
        // confidence is optional but not defaulted: it must be given, null for absent
        {R"([1.5])", "invalid length 1, expected struct Measured with 4 elements"},
        {R"([])", "invalid length 0, expected struct Measured with 4 elements"},
        // and in object form it may be missing
        {R"({"value":1.5})", nullptr},
    };
    for (const auto& c : cases) {
        auto r = from_text<Measured>(c.text);
        if (!c.error) {
            EXPECT_OK(r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(Codec, MapsKeepTheirKeyOrder) {
    using ByColor = std::map<Color, std::string>;
    auto m = from_text<ByColor>(R"({"light":"l","red":"r","light":"L"})");
    ASSERT_OK(m);
    EXPECT_EQ(m->at(Color::Light), "L");                  // a repeated key keeps its last value
    EXPECT_EQ(to_text(*m), R"({"red":"r","light":"L"})"); // declaration order of the tags
    auto bad = from_text<ByColor>(R"({"blue":"b"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "unknown variant `blue`, expected one of `red`, `dark-blue`, `light`");
    auto wrong = from_text<ByColor>(R"(["red"])");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid type: sequence, expected a map");

    using ByText = std::map<std::string, std::uint8_t>;
    auto t = from_text<ByText>(R"({"b":1,"\u00e9":2,"B":3,"a":4})");
    ASSERT_TRUE(t);
    EXPECT_EQ(to_text(*t), "{\"B\":3,\"a\":4,\"b\":1,\"\u00e9\":2}"); // ascending bytes
    auto range = from_text<ByText>(R"({"a":300})");
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().message, "invalid value: integer `300`, expected u8");

    EXPECT_EQ(from_tag<Color>("dark-blue"), Color::Dark);
    EXPECT_EQ(from_tag<Color>("Dark-blue"), std::nullopt);
    EXPECT_EQ(from_tag<Color>("red "), std::nullopt);
}

TEST(Codec, SyntaxErrorsSurfaceThroughRecords) {
    auto s = from_text<Sample>(R"({"name":"a" "gain":1})");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "expected `,` or `}` at line 1 column 13");
    auto trailing = from_text<Strict>(R"({"on":true} x)");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().display(), "trailing characters at line 1 column 13");
}

TEST(Codec, MapsReadObjectsAndWriteInKeyOrder) {
    auto p = from_text<Palette>(
        R"({"enabled":{"light":true,"red":false},"names":{"b":"2","B":"1","\u00e9":"3","a":"0"},)"
        R"("pairs":{"x":{"a":"1","b":"2"},"y":["3","4"],"x":["5","6"]}})");
    ASSERT_OK(p);
    // tags in declaration order, texts in byte order (upper case before lower, non-ASCII last);
    // a name given twice keeps the later value
    EXPECT_EQ(to_text(*p),
              "{\"enabled\":{\"red\":false,\"light\":true},"
              "\"names\":{\"B\":\"1\",\"a\":\"0\",\"b\":\"2\",\"\xC3\xA9\":\"3\"},"
              "\"pairs\":{\"x\":{\"a\":\"5\",\"b\":\"6\"},\"y\":{\"a\":\"3\",\"b\":\"4\"}}}");

    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {R"({"enabled":{"blue":true}})",
         "unknown variant `blue`, expected one of `red`, `dark-blue`, `light` at line 1 column 18"},
        {R"({"names":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
        {R"({"names":{"a":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 15"},
        {R"({"pairs":{"x":{"a":"1"}}})", "missing field `b` at line 1 column 23"},
    };
    for (const auto& c : cases) {
        auto r = from_text<Palette>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.display) << c.text;
    }
}

TEST(Codec, SurplusArrayValuesCanBeTrailingCharacters) {
    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {R"(["1","2","3"])", "trailing characters at line 1 column 10"},
        {R"(["1","2" , 3])", "trailing characters at line 1 column 12"},
        {R"(["1","2",])", "trailing comma at line 1 column 10"},
        {R"(["1"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto r = from_text<Pair>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.display) << c.text;
    }
    // a parsed value has no text: the long-array error stands
    auto v = parse(R"(["1","2","3"])");
    ASSERT_TRUE(v);
    auto r = from_value<Pair>(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid length 3, expected fewer elements in array");
}

} // namespace

} // namespace codec_test
