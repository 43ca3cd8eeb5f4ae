#include "quarn_json/shape.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shape_test {
namespace {

enum class Mood : std::uint8_t { Calm, Wild };
enum class Untagged : std::uint8_t { One, Two };

} // namespace
} // namespace shape_test

template <> struct quarn_json::EnumTags<shape_test::Mood> {
    static constexpr std::array<std::string_view, 2> tags{"calm", "wild-card"};
};

// A type with a codec of its own: the shape cannot tell what it writes.
template <> struct quarn_json::Codec<shape_test::Untagged> {
    using Untagged = shape_test::Untagged;
    static Result<Untagged> read(In&) { return Untagged::One; }
    static Value write(Untagged u) { return u == Untagged::One ? Value(1) : Value("two"); }
};

namespace shape_test {

namespace {

using namespace quarn_json;

// A field codec that writes its number as text.
struct NumberAsText {
    static Result<std::uint32_t> read(In&) { return 0U; }
    static Value write(std::uint32_t v) { return Value(std::to_string(v)); }
};

// A field codec that writes the record's own form and reads leniently.
template <class T> struct Lenient {
    static Result<std::optional<T>> read(In& in) {
        auto v = Codec<T>::read(in);
        if (!v) return std::optional<T>{};
        return std::optional<T>{std::move(*v)};
    }
    static Value write(const T& t) { return Codec<T>::write(t); }
};

struct Point {
    double x = 0;
    double y = 0;
    static constexpr std::string_view json_name = "Point";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("x", &Point::x), field("y", &Point::y)};
    }
};

} // namespace
} // namespace shape_test

template <class T> struct quarn_json::WritesLike<shape_test::Lenient<T>> { using type = T; };

namespace shape_test {
namespace {

struct Scalars {
    std::string text;
    std::int64_t whole = 0;
    std::uint8_t small = 0;
    double real = 0;
    Finite finite;
    bool flag = false;
    Mood mood = Mood::Calm;
    static constexpr std::string_view json_name = "Scalars";
    static constexpr auto json_fields() {
        using S = Scalars;
        return quarn_json::Fields{field("text", &S::text),     field("whole", &S::whole),
                                  field("small", &S::small),   field("real", &S::real),
                                  field("finite", &S::finite), field("flag", &S::flag),
                                  field("mood", &S::mood)};
    }
};

struct Presence {
    std::optional<std::string> left_out;
    std::optional<std::string> as_null;
    std::vector<std::string> when_empty;
    std::optional<double> both;
    std::string always;
    static constexpr std::string_view json_name = "Presence";
    static constexpr auto json_fields() {
        using P = Presence;
        return quarn_json::Fields{
            field("leftOut", &P::left_out), field("asNull", &P::as_null).null_when_absent(),
            field("whenEmpty", &P::when_empty).omit_when([](const std::vector<std::string>& v) {
                return v.empty();
            }),
            field("both", &P::both)
                .null_when_absent()
                .omit_when([](const std::optional<double>& v) { return v && *v == 0; }),
            field("always", &P::always).defaulted()};
    }
};

struct Inner {
    std::string label;
    static constexpr std::string_view json_name = "Inner";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("label", &Inner::label)};
    }
};

struct Holder {
    Inner inner;
};

struct Containers {
    std::vector<std::int32_t> numbers;
    std::vector<std::optional<std::string>> holes;
    std::vector<Point> points;
    std::vector<std::vector<Mood>> grid;
    std::map<std::string, Point> by_name;
    std::map<Mood, std::optional<bool>> by_mood;
    Object free;
    Value anything;
    std::optional<Point> maybe_point;
    static constexpr std::string_view json_name = "Containers";
    static constexpr auto json_fields() {
        using C = Containers;
        return quarn_json::Fields{field("numbers", &C::numbers),
                                  field("holes", &C::holes),
                                  field("points", &C::points),
                                  field("grid", &C::grid),
                                  field("byName", &C::by_name),
                                  field("byMood", &C::by_mood),
                                  field("free", &C::free),
                                  field("anything", &C::anything),
                                  field("maybePoint", &C::maybe_point)};
    }
};

struct Custom {
    std::uint32_t count = 0;
    std::optional<std::uint32_t> maybe_count;
    Untagged own = Untagged::One;
    std::optional<Point> lenient;
    Holder holder;
    static constexpr std::string_view json_name = "Custom";
    static constexpr auto json_fields() {
        using C = Custom;
        return quarn_json::Fields{field<NumberAsText>("count", &C::count),
                                  field<NumberAsText>("maybeCount", &C::maybe_count),
                                  field("own", &C::own),
                                  field<Lenient<Point>>("lenient", &C::lenient),
                                  field("label", &C::holder, &Holder::inner, &Inner::label)};
    }
};

struct Open {
    std::string id;
    Object extra;
    static constexpr std::string_view json_name = "Open";
    static constexpr Unknown json_unknown = Unknown::Keep;
    static constexpr auto json_fields() { return quarn_json::Fields{field("id", &Open::id)}; }
};

// A record that contains itself.
struct Tree {
    std::string name;
    std::vector<Tree> children;
    static constexpr std::string_view json_name = "Tree";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("name", &Tree::name), field("children", &Tree::children)};
    }
};

struct Outer {
    Inner first;
    std::vector<Point> points;
    std::optional<Tree> tree;
    static constexpr std::string_view json_name = "Outer";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("first", &Outer::first), field("points", &Outer::points),
                                  field("tree", &Outer::tree)};
    }
};

// Another record that calls itself "Inner".
struct OtherInner {
    std::uint8_t level = 0;
    static constexpr std::string_view json_name = "Inner";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("level", &OtherInner::level)};
    }
};

struct Clashing {
    Inner a;
    OtherInner b;
    static constexpr std::string_view json_name = "Clashing";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("a", &Clashing::a), field("b", &Clashing::b)};
    }
};

Value json(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
}

#define EXPECT_SHAPE(actual, expected_text)                                                        \
    do {                                                                                           \
        const Value expected_value = json(expected_text);                                          \
        const Value& actual_value = (actual);                                                      \
        EXPECT_EQ(actual_value, expected_value) << "got:\n"                                        \
                                                << to_string_pretty(actual_value) << "\nwanted:\n" \
                                                << to_string_pretty(expected_value);               \
    } while (false)

TEST(RecordShape, ScalarsAreStringsNumbersBooleansAndTaggedStrings) {
    EXPECT_SHAPE(record_shape<Scalars>(), R"({"name": "Scalars", "otherKeys": false, "fields": [
        {"key": "text", "absent": false, "null": false, "kind": "string"},
        {"key": "whole", "absent": false, "null": false, "kind": "number"},
        {"key": "small", "absent": false, "null": false, "kind": "number"},
        {"key": "real", "absent": false, "null": false, "kind": "number"},
        {"key": "finite", "absent": false, "null": false, "kind": "number"},
        {"key": "flag", "absent": false, "null": false, "kind": "boolean"},
        {"key": "mood", "absent": false, "null": false, "kind": "string",
         "tags": ["calm", "wild-card"]}]})");
}

TEST(RecordShape, AbsenceAndNullFollowTheWritingRules) {
    // `.defaulted()` is a reading rule: "always" is still always written.
    EXPECT_SHAPE(record_shape<Presence>(), R"({"name": "Presence", "otherKeys": false, "fields": [
        {"key": "leftOut", "absent": true, "null": false, "kind": "string"},
        {"key": "asNull", "absent": false, "null": true, "kind": "string"},
        {"key": "whenEmpty", "absent": true, "null": false, "kind": "array",
         "element": {"kind": "string"}},
        {"key": "both", "absent": true, "null": true, "kind": "number"},
        {"key": "always", "absent": false, "null": false, "kind": "string"}]})");
}

TEST(RecordShape, ContainersNameTheirElementsValuesAndRecords) {
    EXPECT_SHAPE(record_shape<Containers>(), R"({"name": "Containers", "otherKeys": false,
      "fields": [
        {"key": "numbers", "absent": false, "null": false, "kind": "array",
         "element": {"kind": "number"}},
        {"key": "holes", "absent": false, "null": false, "kind": "array",
         "element": {"null": true, "kind": "string"}},
        {"key": "points", "absent": false, "null": false, "kind": "array",
         "element": {"kind": "object", "name": "Point"}},
        {"key": "grid", "absent": false, "null": false, "kind": "array",
         "element": {"kind": "array", "element": {"kind": "string", "tags": ["calm", "wild-card"]}}},
        {"key": "byName", "absent": false, "null": false, "kind": "object", "name": "map",
         "value": {"kind": "object", "name": "Point"}},
        {"key": "byMood", "absent": false, "null": false, "kind": "object", "name": "map",
         "keys": ["calm", "wild-card"], "value": {"null": true, "kind": "boolean"}},
        {"key": "free", "absent": false, "null": false, "kind": "object", "name": "map",
         "value": {"kind": "unknown"}},
        {"key": "anything", "absent": false, "null": false, "kind": "unknown"},
        {"key": "maybePoint", "absent": true, "null": false, "kind": "object", "name": "Point"}]})");
}

TEST(RecordShape, CustomCodecsAreUnknownUnlessTheyDeclareWhatTheyWrite) {
    EXPECT_SHAPE(record_shape<Custom>(), R"({"name": "Custom", "otherKeys": false, "fields": [
        {"key": "count", "absent": false, "null": false, "kind": "unknown"},
        {"key": "maybeCount", "absent": true, "null": false, "kind": "unknown"},
        {"key": "own", "absent": false, "null": false, "kind": "unknown"},
        {"key": "lenient", "absent": true, "null": false, "kind": "object", "name": "Point"},
        {"key": "label", "absent": false, "null": false, "kind": "string"}]})");
}

TEST(RecordShape, RecordsThatKeepOtherKeysSaySo) {
    EXPECT_SHAPE(record_shape<Open>(), R"({"name": "Open", "otherKeys": true, "fields": [
        {"key": "id", "absent": false, "null": false, "kind": "string"}]})");
}

TEST(RecordShapes, CollectEveryRecordReachedByName) {
    auto shapes = record_shapes<Outer, Scalars>();
    ASSERT_TRUE(shapes.has_value()) << shapes.error().message;
    std::vector<std::string> names;
    for (const auto& kv : *shapes)
        names.emplace_back(kv.key());
    EXPECT_EQ(names, (std::vector<std::string>{"Inner", "Outer", "Point", "Scalars", "Tree"}));
    EXPECT_EQ(shapes->at("Point"), record_shape<Point>());
    EXPECT_EQ(shapes->at("Scalars"), record_shape<Scalars>());
    EXPECT_SHAPE(shapes->at("Tree"), R"({"name": "Tree", "otherKeys": false, "fields": [
        {"key": "name", "absent": false, "null": false, "kind": "string"},
        {"key": "children", "absent": false, "null": false, "kind": "array",
         "element": {"kind": "object", "name": "Tree"}}]})");
}

TEST(RecordShapes, ARecordGivenTwiceIsDescribedOnce) {
    auto shapes = record_shapes<Outer, Inner, Outer>();
    ASSERT_TRUE(shapes.has_value()) << shapes.error().message;
    EXPECT_EQ(shapes->size(), 4U);
}

TEST(RecordShapes, TwoDifferentRecordsUnderOneNameAreRefused) {
    auto shapes = record_shapes<Clashing>();
    ASSERT_FALSE(shapes.has_value());
    EXPECT_EQ(shapes.error().message, R"(two records named "Inner" describe different shapes)");
}

// The shape must describe what the writer really writes: written records, empty and filled, fit
// the shapes of their records. (An unknown value may be anything, null included; numbers here are
// finite, since the writer gives null for a double that is not.)
std::string kind_of(const Value& v) {
    if (v.is_string()) return "string";
    if (v.is_bool()) return "boolean";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    if (v.is_null()) return "null";
    return "number";
}

void expect_fits(const Value& v, const Value& type, const Object& shapes, const std::string& at);

void expect_record_fits(const Value& v, std::string_view name, const Object& shapes,
                        const std::string& at) {
    ASSERT_TRUE(v.is_object()) << at;
    const Object& shape = shapes.at(name).as_object();
    const Array& fields = shape.at("fields").as_array();
    for (const auto& kv : v.as_object()) {
        const auto found = std::ranges::find_if(
            fields, [&](const Value& f) { return f.at("key").as_string() == kv.key(); });
        if (found == fields.end()) {
            EXPECT_TRUE(shape.at("otherKeys").as_bool()) << at << "." << kv.key() << " not named";
            continue;
        }
        const std::string member = at + "." + std::string(kv.key());
        if (kv.value().is_null() && found->at("kind").as_string() != "unknown") {
            EXPECT_TRUE(found->at("null").as_bool()) << member << " written as null";
        } else {
            expect_fits(kv.value(), *found, shapes, member);
        }
    }
    for (const auto& f : fields) {
        if (!f.at("absent").as_bool()) {
            EXPECT_TRUE(v.as_object().contains(f.at("key").as_string()))
                << at << "." << f.at("key").as_string() << " left out";
        }
    }
}

void expect_fits(const Value& v, const Value& type, const Object& shapes, const std::string& at) {
    const auto& kind = type.at("kind").as_string();
    if (kind == "unknown") return;
    ASSERT_EQ(kind_of(v), std::string(kind)) << at;
    if (const Value* tags = type.as_object().if_contains("tags")) {
        EXPECT_NE(std::ranges::find(tags->as_array(), v), tags->as_array().end()) << at;
    }
    if (kind == "array") {
        const Value& element = type.at("element");
        for (const auto& e : v.as_array()) {
            if (e.is_null()) {
                EXPECT_TRUE(element.as_object().contains("null")) << at << "[] written as null";
            } else {
                expect_fits(e, element, shapes, at + "[]");
            }
        }
    } else if (kind == "object" && type.at("name").as_string() == "map") {
        const Value& value = type.at("value");
        for (const auto& kv : v.as_object()) {
            if (kv.value().is_null()) {
                EXPECT_TRUE(value.as_object().contains("null")) << at << " value written as null";
            } else {
                expect_fits(kv.value(), value, shapes, at + "." + std::string(kv.key()));
            }
        }
    } else if (kind == "object") {
        expect_record_fits(v, type.at("name").as_string(), shapes, at);
    }
}

template <class T> void expect_written_fits(const T& record) {
    auto shapes = record_shapes<T>();
    ASSERT_TRUE(shapes.has_value()) << shapes.error().message;
    const Value written = to_value(record);
    SCOPED_TRACE(to_string(written));
    expect_record_fits(written, T::json_name, *shapes, std::string(T::json_name));
}

TEST(RecordShape, WrittenRecordsFitTheirShapes) {
    expect_written_fits(Scalars{});
    expect_written_fits(Scalars{"a", -3, 200, 0.5, Finite(2.0), true, Mood::Wild});
    expect_written_fits(Presence{});
    expect_written_fits(Presence{"x", "y", {"z"}, 1.5, "w"});
    expect_written_fits(Presence{std::nullopt, std::nullopt, {}, 0.0, ""});
    expect_written_fits(Containers{});
    Containers filled;
    filled.numbers = {1, -2};
    filled.holes = {"a", std::nullopt};
    filled.points = {{1, 2}};
    filled.grid = {{Mood::Calm, Mood::Wild}, {}};
    filled.by_name = {{"p", {3, 4}}};
    filled.by_mood = {{Mood::Calm, true}, {Mood::Wild, std::nullopt}};
    filled.free = Object{{"k", 1}};
    filled.anything = Value("text");
    filled.maybe_point = Point{5, 6};
    expect_written_fits(filled);
    expect_written_fits(Custom{7, 8, Untagged::Two, Point{1, 1}, Holder{Inner{"l"}}});
    Open open{"id", Object{{"more", true}}};
    expect_written_fits(open);
    expect_written_fits(Outer{Inner{"i"}, {{0, 1}}, Tree{"root", {Tree{"leaf", {}}}}});
}

} // namespace

} // namespace shape_test
