#include "quarn_library/json.hpp"

#include "quarn_library/track_record.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace json_value_test {

namespace {

using namespace quarn_library::json;

Json parsed(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().display());
    return v ? *v : Json();
}

TEST(LibraryJsonWriter, EmptyContainersAndIndentedLayout) {
    EXPECT_EQ(stringify(parsed("[]"), 1u), "[]");
    EXPECT_EQ(stringify(parsed("{}"), 1u), "{}");
    EXPECT_EQ(stringify(parsed(R"({"a":[]})"), 1u), "{\n \"a\": []\n}");
    EXPECT_EQ(stringify(parsed(R"({"a":[1,{"b":null}],"c":true})"), 1u),
              "{\n \"a\": [\n  1,\n  {\n   \"b\": null\n  }\n ],\n \"c\": true\n}");
    EXPECT_EQ(stringify(parsed(R"({"a":[1,{"b":null}],"c":true})"), 2u),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": true\n}");
    EXPECT_EQ(stringify(parsed(R"( { "a" : [ 1 , 2 ] } )")), R"({"a":[1,2]})");
}

TEST(LibraryJsonWriter, StringsEscapeOnlyWhatJsonStringifyEscapes) {
    std::string out;
    quote(out, std::string("\x1f\x0b\x7f/\"\\\b\t\n\f\r\xe2\x80\xa8\xc3\xa9", 16));
    EXPECT_EQ(out,
              std::string("\"\\u001f\\u000b\x7f/\\\"\\\\\\b\\t\\n\\f\\r\xe2\x80\xa8\xc3\xa9\""));
}

TEST(LibraryJsonWriter, NumbersAsTheRenderer) {
    struct Case {
        Json value;
        const char* text;
    } cases[] = {
        {Json(123.0), "123"},
        {Json(-0.0), "0"},
        {Json(0.1), "0.1"},
        {Json(1e21), "1e+21"},
        {Json(1.5e-7), "1.5e-7"},
        {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
        {Json(-std::numeric_limits<double>::infinity()), "null"},
        {Json(std::uint64_t{9007199254740993}), "9007199254740992"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stringify(c.value), c.text);
}

TEST(LibraryJsonReader, NumbersBecomeNearestDoubles) {
    const Json big = parsed("9007199254740993");
    EXPECT_EQ(*quarn_json::number_as_double(big), 9007199254740992.0);
    EXPECT_EQ(stringify(big), "9007199254740992");
    EXPECT_TRUE(equal(parsed("[1]"), parsed("[1.0]")));
    EXPECT_TRUE(equal(parsed("[1e2]"), parsed("[100]")));
    EXPECT_FALSE(parse("1e400"));
}

TEST(LibraryJsonReader, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    const Json v = parsed(R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(stringify(v), R"({"a":3,"b":2})");
}

TEST(LibraryJsonReader, NestingLimitAndTrailingText) {
    EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
    EXPECT_FALSE(parse(std::string(128, '[') + std::string(128, ']')));
    EXPECT_FALSE(parse("{} x"));
    EXPECT_TRUE(parse("{}\n  \n"));
    auto bad = parse("[1,]");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().display().find("line 1 column"), std::string::npos);
}

TEST(LibraryJsonValue, EqualityIsOrderedAndNumeric) {
    EXPECT_FALSE(equal(parsed(R"({"a":1,"b":2})"), parsed(R"({"b":2,"a":1})")));
    EXPECT_TRUE(equal(parsed(R"({"a":1,"b":[true,"x",null]})"),
                      parsed(R"({"a":1.0,"b":[true,"x",null]})")));
    EXPECT_TRUE(equal(Json(-0.0), Json(0.0)));
    EXPECT_FALSE(equal(Json(std::nan("")), Json(std::nan(""))));
    EXPECT_FALSE(equal(Json(1), Json("1")));
    EXPECT_FALSE(equal(parsed("[1,2]"), parsed("[1]")));
}

TEST(LibraryJsonValue, GetAndSet) {
    Json v = parsed(R"({"a":1,"b":2})");
    auto& m = v.get_object();
    set(m, "a", Json(9));
    set(m, "c", Json(3));
    EXPECT_EQ(stringify(v), R"({"a":9,"b":2,"c":3})");
    ASSERT_NE(get(v, "b"), nullptr);
    EXPECT_EQ(get(parsed("[1]"), "a"), nullptr);
    EXPECT_EQ(get(parsed(R"("a")"), "a"), nullptr);
    EXPECT_EQ(get(Json(nullptr), "a"), nullptr);
}

struct Holder {
    Json value;
    static constexpr std::string_view json_name = "Holder";
    static constexpr auto json_fields() {
        return quarn_json::Fields{quarn_json::field("value", &Holder::value)};
    }
};

struct Counted {
    std::uint32_t n = 0;
    static constexpr std::string_view json_name = "Counted";
    static constexpr auto json_fields() {
        return quarn_json::Fields{quarn_json::field("n", &Counted::n)};
    }
};

TEST(LibraryJsonValue, RecordsReadAsFromTheValuesText) {
    // A whole double reads where the record holds an integer, as its text "3" would.
    Json v(boost::json::object{{"n", 3.0}});
    auto c = decode<Counted>(v);
    ASSERT_OK(c);
    EXPECT_EQ(c->n, 3u);
    EXPECT_FALSE(decode<Counted>(Json(boost::json::object{{"n", 2.5}})));
    EXPECT_FALSE(decode<Counted>(Json(boost::json::object{{"n", "3"}})));
}

TEST(LibraryJsonValue, GeneralWriterFormOfNumbers) {
    EXPECT_TRUE(to_general(Json(9007199254740991.0)).is_int64() ||
                to_general(Json(9007199254740991.0)).is_uint64());
    EXPECT_TRUE(to_general(Json(9007199254740992.0)).is_double());
    EXPECT_TRUE(to_general(Json(std::nan(""))).is_null());
    EXPECT_TRUE(to_general(Json(-5.0)).is_int64());
    EXPECT_TRUE(to_general(Json(0.5)).is_double());
    // As a field of a record written by the general writer.
    EXPECT_EQ(quarn_json::to_text(Holder{to_general(Json(9007199254740991.0))}),
              R"({"value":9007199254740991})");
    EXPECT_EQ(quarn_json::to_text(Holder{to_general(Json(9007199254740992.0))}),
              R"({"value":9007199254740992.0})");
}

TEST(LibraryJsonValue, FromSerializeIsCanonical) {
    Counted c{7};
    const Json v = from_serialize(c);
    EXPECT_TRUE(is_canonical(v));
    EXPECT_FALSE(is_canonical(Json(boost::json::object{{"n", 7.0}})));
    EXPECT_TRUE(is_canonical(
        canonical(Json(boost::json::array{1.0, -0.0, std::uint64_t{9007199254740993}}))));
    EXPECT_EQ(stringify(canonical(Json(boost::json::array{1.0, -0.0}))), "[1,0]");
}

} // namespace

} // namespace json_value_test
