#include "quarn_storage/ordered.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace ordered_test {

namespace {

using namespace quarn_storage::ordered;
using quarn_json::field;

struct Abc {
    std::optional<std::int64_t> a, b, c;
    static constexpr std::string_view json_name = "Abc";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("a", &Abc::a), field("b", &Abc::b), field("c", &Abc::c)};
    }
};

Object object_of(const char* text) {
    return quarn_json::parse(text)->get_object();
}
std::string text_of(const Object& o) {
    return quarn_json::to_string(Value(o));
}

TEST(Ordered, KeepsStoredOrderAndUnknownKeys) {
    auto rec = Ordered<Abc>::load(object_of(R"({"b":1,"x":true,"a":2})"));
    ASSERT_OK(rec);
    EXPECT_EQ(rec->value.a, 2);
    rec->value = Abc{5, 6, 7};
    auto merged = rec->to_map();
    ASSERT_TRUE(merged);
    EXPECT_EQ(text_of(*merged), R"({"b":6,"x":true,"a":5,"c":7})");
    // calling again without a change gives the same object
    EXPECT_EQ(text_of(*rec->to_map()), R"({"b":6,"x":true,"a":5,"c":7})");

    auto dropped = Ordered<Abc>::load(object_of(R"({"b":1,"x":true,"a":2})"));
    dropped->value = Abc{5, std::nullopt, std::nullopt};
    EXPECT_EQ(text_of(*dropped->to_map()), R"({"x":true,"a":5})");

    Ordered<Abc> fresh{Object{}, Abc{1, std::nullopt, 3}};
    EXPECT_EQ(text_of(*fresh.to_map()), R"({"a":1,"c":3})");
}

TEST(Ordered, RemovingAKeyKeepsTheOthersInPlace) {
    auto rec = Ordered<Abc>::load(object_of(R"({"a":1,"p":0,"b":2,"q":0,"c":3,"r":0})"));
    ASSERT_TRUE(rec);
    rec->value.a.reset();
    EXPECT_EQ(text_of(*rec->to_map()), R"({"p":0,"b":2,"q":0,"c":3,"r":0})");
}

TEST(Ordered, LoadFailsWithTheRecordsReaderError) {
    auto rec = Ordered<Abc>::load(object_of(R"({"a":"x"})"));
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().message, "invalid type: string \"x\", expected i64");
}

TEST(Stringify, MatchesJsonStringify) {
    auto v = quarn_json::parse(R"({"a":[1,{"b":null}],"c":{}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(stringify(*v, 0), R"({"a":[1,{"b":null}],"c":{}})");
    EXPECT_EQ(stringify(*v, 2),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {}\n}");
    auto nums = quarn_json::parse(R"([1.0, 0.1, 1e21, 9007199254740993])");
    EXPECT_EQ(stringify(*nums, 0), "[1,0.1,1e+21,9007199254740992]");
    auto keys = quarn_json::parse("{\"q\\\"\\n\":1,\"\xc3\xa9\":2}");
    EXPECT_EQ(stringify(*keys, 0), "{\"q\\\"\\n\":1,\"\xc3\xa9\":2}");

    std::string out = "x";
    write(out, quarn_json::Value(quarn_json::Array{1, 2}), 1, 1);
    EXPECT_EQ(out, "x[\n  1,\n  2\n ]");
}

} // namespace

namespace {

struct StringifyGolden {
    std::string_view text, indent0, indent1, indent2;
    bool writer_matches; // about the Core's own JSON writer; stringify must match in every row
};

using namespace std::string_view_literals;
constexpr StringifyGolden kStringifyGolden[] = {
#include "../../quarn-contract/tests/golden/json_stringify.inc"
};

TEST(Stringify, MatchesRealJavaScriptOnGoldenDocuments) {
    for (const auto& g : kStringifyGolden) {
        auto v = quarn_json::parse(g.text);
        ASSERT_TRUE(v) << g.text;
        EXPECT_EQ(stringify(*v, 0), g.indent0) << g.text;
        EXPECT_EQ(stringify(*v, 1), g.indent1) << g.text;
        EXPECT_EQ(stringify(*v, 2), g.indent2) << g.text;
    }
}

} // namespace

} // namespace ordered_test
